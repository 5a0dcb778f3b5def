// Hostile datagrams and TCP chunks fed to the echo packet decoder: a packet that decodes must
// encode back to the very same bytes, the copying and borrowing decoders must agree, and the
// reply written for it must decode as the matching reply.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/echo_packet.hpp"
#include "fuzz/check.hpp"

using namespace tw::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    auto packet = echo::ParsePacket(in);
    auto view = echo::parseView(in);
    TW_FUZZ_CHECK(packet.ok() == view.ok());
    if (!packet) return 0;

    TW_FUZZ_CHECK(size <= echo::maxPacketSize);
    TW_FUZZ_CHECK(view->Sequence == packet->Sequence && view->Type == packet->Type &&
                  view->Flags == packet->Flags &&
                  view->ClientSendUnixNano == packet->ClientSendUnixNano);
    TW_FUZZ_CHECK(view->Payload.size() == packet->Payload.size());
    TW_FUZZ_CHECK(view->Payload.data() >= data &&
                  view->Payload.data() + view->Payload.size() <= data + size);
    TW_FUZZ_CHECK(std::memcmp(view->Token.data(), packet->Token.data(), echo::tokenLen) == 0);

    // Encoding gives back the input, except the reserved byte, which is read past and always
    // written as zero.
    auto again = echo::Marshal(*packet);
    TW_FUZZ_CHECK(again.ok() && again->size() == size);
    TW_FUZZ_CHECK(std::memcmp(again->data(), data, 7) == 0 && (*again)[7] == 0 &&
                  std::memcmp(again->data() + 8, data + 8, size - 8) == 0);

    std::vector<uint8_t> reply(echo::maxPacketSize);
    const size_t n = echo::encodeReply(*view, 0x0102030405060708ULL, reply);
    TW_FUZZ_CHECK(n == size);
    auto back = echo::ParsePacket(std::span<const uint8_t>(reply.data(), n));
    TW_FUZZ_CHECK(back.ok());
    TW_FUZZ_CHECK(back->Type == echo::typeReply && back->Sequence == packet->Sequence &&
                  back->ServerUnixNano == 0x0102030405060708ULL && back->Token == packet->Token &&
                  back->Payload == packet->Payload);
    return 0;
}
