// Name resolution of local runs.
#include "app/metrics/name_lookup.hpp"

#include <qcoro/qcorofuture.h>
#include <QFuture>
#include <QHostInfo>
#include <QObject>
#include <QPromise>
#include <QTimer>
#include <memory>

#include "app/models/address_family.hpp"
#include "core/text.hpp"

namespace tw::app {

// Turns a host name into a list of distinct addresses without blocking the thread. lookupAll
// returns literals directly; for other names it waits on one promise that either the resolver's
// answer or the timeout fills, then removes duplicates. Failures of both kinds come back as
// errHostLookup. isClashFakeIp is a separate test on a single address.
std::vector<QHostAddress> withoutDuplicates(const QList<QHostAddress>& addresses) {
    std::vector<QHostAddress> out;
    for (const auto& a : addresses) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const QHostAddress& b) {
            return a.protocol() == b.protocol() && a.toString() == b.toString();
        });
        if (!seen) out.push_back(a);
    }
    return out;
}

QCoro::Task<core::Result<std::vector<QHostAddress>>> lookupAll(std::string host,
                                                               std::chrono::milliseconds limit) {
    const std::string name(core::trimSpace(host));
    if (!familyOfAddress(name).empty()) {
        co_return std::vector<QHostAddress>{QHostAddress(QString::fromStdString(name))};
    }

    // The answer arrives on this thread's event loop; `context` drops it should this coroutine
    // be gone by then.
    QObject context;
    // Shared because both callbacks below need it and a QPromise can't be copied.
    auto promise = std::make_shared<QPromise<QHostInfo>>();
    QFuture<QHostInfo> answer = promise->future();
    promise->start();
    const int id = QHostInfo::lookupHost(QString::fromStdString(name), &context,
                                         [promise](const QHostInfo& info) {
                                             promise->addResult(info);
                                             promise->finish();
                                         });
    QTimer timer;
    if (limit.count() > 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &context, [promise, id] {
            // Aborting first keeps the resolver's callback from filling the promise a second time.
            QHostInfo::abortHostLookup(id);
            // A timeout is dressed up as a failed lookup, so the code after the wait handles it
            // like any resolver error.
            QHostInfo timedOut(id);
            timedOut.setError(QHostInfo::UnknownError);
            timedOut.setErrorString(QStringLiteral("Failed host lookup: timed out"));
            promise->addResult(timedOut);
            promise->finish();
        });
        timer.start(limit);
    }
    const QHostInfo info = co_await answer;
    timer.stop();

    if (info.error() != QHostInfo::NoError) {
        co_return core::Error::wrapping(errHostLookup, info.errorString().toStdString());
    }
    auto addresses = withoutDuplicates(info.addresses());
    // A lookup can succeed and still carry no address; callers therefore never get an empty list
    // as a success.
    if (addresses.empty()) co_return core::Error::of(errHostLookup);
    co_return addresses;
}

bool isClashFakeIp(const QHostAddress& address) {
    if (address.protocol() != QAbstractSocket::IPv4Protocol) return false;
    const quint32 v4 = address.toIPv4Address();
    return (v4 >> 24) == 198 && (((v4 >> 16) & 0xFF) == 18 || ((v4 >> 16) & 0xFF) == 19);
}

}  // namespace tw::app
