// Reading one JSON text from an update source: the request both the release history and the
// update check make, and the recognition of a source that limits the request rate.
#pragma once

#include <qcoro/qcorotask.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tw::app {

class CancelToken;

// A source answered that it limits the request rate.
class UpdateFetchException : public std::exception {
  public:
    UpdateFetchException(bool rateLimited, int status);
    bool rateLimited() const { return rateLimited_; }
    int status() const { return status_; }
    // "UpdateFetchException(rateLimited: true, status: 429)"
    std::string toString() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    bool rateLimited_;
    int status_;
    std::string text_;
};

// 429 always; 403 when the remaining-requests header is "0" or the body speaks of a rate limit.
bool isReleaseRateLimited(std::string_view body, std::string_view rateLimitRemaining, int status);

// GET with the product's user agent and "accept: application/json": 15 s to connect, 20 s for
// the response to start and between chunks. Gives the body of a 2xx answer (UTF-8, malformed
// sequences replaced) and nothing for anything else; throws UpdateFetchException for a rate
// limit.
QCoro::Task<std::optional<std::string>> fetchReleaseText(std::string uri,
                                                         std::shared_ptr<CancelToken> cancel);

}  // namespace tw::app
