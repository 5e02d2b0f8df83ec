// Cooperative stop requests from a state machine to the work it started.
#pragma once

#include <kiln/export.hpp>

#include <stop_token>

namespace kiln {

class KILN_API StopToken {
public:
    explicit StopToken(std::stop_token token) : token_(std::move(token)) {}

    bool StopRequested() const noexcept { return token_.stop_requested(); }

    // For interruptible waits (std::condition_variable_any) and std::stop_callback.
    const std::stop_token& GetStdToken() const noexcept { return token_; }

private:
    std::stop_token token_;
};

// Each source has its own state: assigning a new source leaves tokens of the old one untouched.
class KILN_API StopSource {
public:
    StopToken GetToken() const noexcept { return StopToken(source_.get_token()); }

    void RequestStop() noexcept { source_.request_stop(); }

private:
    std::stop_source source_;
};

}  // namespace kiln
