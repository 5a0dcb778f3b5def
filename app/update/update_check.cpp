// The update check over both sources, with the source that answered named in its message.
#include "app/update/update_check.hpp"

#include "app/update/http_get.hpp"
#include "app/update/release_fetch.hpp"

namespace tw::app {

// Asks the update sources in turn for their latest release and words the outcome for the user.
// findUpdate calls readLatest for each source in the order sourceOrder gives; the first usable
// answer ends the loop, and withSource rebuilds its message with the clause from sourceClause. A
// source that fails leaves a SourceFailure, which explains a fallback or, when none answered, goes
// into the closing message.
std::string sourceClause(bool fellBack, SourceFailure preferredFailure, UpdateSource answering) {
    if (!fellBack) return "这次用的是 " + displayLabel(answering);
    const UpdateSource preferred =
        answering == UpdateSource::github ? UpdateSource::gitea : UpdateSource::github;
    return displayLabel(preferred) +
           (preferredFailure == SourceFailure::rate ? " 暂时限制了请求次数，这次用的是 "
                                                    : " 连不上，这次用的是 ") +
           displayLabel(answering);
}

std::string withSource(const UpdateCheck& check, std::string_view clause) {
    // An offer takes precedence over the message, which interpretRelease leaves empty in that
    // case.
    if (check.offer) {
        return "发现 " + check.offer->version + "。可以下载并覆盖安装。（" + std::string(clause) +
               "）";
    }
    if (!check.message.empty()) return check.message + "（" + std::string(clause) + "）";
    return std::string(clause);
}

QCoro::Task<LatestOutcome> readLatest(std::string arch, std::string os, std::string endpoint,
                                      std::shared_ptr<CancelToken> cancel) {
    std::optional<std::string> text;
    try {
        text = co_await fetchReleaseText(std::move(endpoint), std::move(cancel));
    } catch (const UpdateFetchException&) {
        co_return SourceFailure::rate;
    } catch (...) {
        co_return SourceFailure::down;
    }
    if (!text) co_return SourceFailure::down;
    UpdateCheck check = interpretRelease(arch, *text, os);
    // A reply that is not a JSON object counts as down, so the next source gets its turn.
    if (!check.reached) co_return SourceFailure::down;
    co_return check;
}

QCoro::Task<UpdateCheck> findUpdate(std::string arch, std::string os, UpdateEndpoints endpoints,
                                    UpdateSource preferred, std::shared_ptr<CancelToken> cancel) {
    std::vector<SourceFailure> failures;
    const auto order = sourceOrder(preferred);
    for (std::size_t i = 0; i < order.size(); ++i) {
        LatestOutcome outcome = co_await readLatest(arch, os, endpoints.of(order[i]), cancel);
        if (auto* check = std::get_if<UpdateCheck>(&outcome)) {
            // The first failure belongs to the first source asked. With none recorded, i is 0 and
            // sourceClause ignores the value.
            const SourceFailure preferredFailure =
                failures.empty() ? SourceFailure::down : failures.front();
            check->message = withSource(*check, sourceClause(i > 0, preferredFailure, order[i]));
            check->reached = true;
            check->source = order[i];
            co_return std::move(*check);
        }
        failures.push_back(std::get<SourceFailure>(outcome));
    }
    UpdateCheck none;
    const auto rates = std::count(failures.begin(), failures.end(), SourceFailure::rate);
    none.message = rates == 2 ? "Morvex Git 和 GitHub 都暂时限制了请求次数，请稍后再试"
                   : rates == 1 ? "所选更新源暂时限制了请求次数，另一个也连不上，没有检查到更新"
                                : "Morvex Git 和 GitHub 都连不上，没有检查到更新";
    co_return none;
}

}  // namespace tw::app
