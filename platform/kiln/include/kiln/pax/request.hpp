// The handle of a received command request, through which the command is answered.
#pragma once

#if !defined(BOOST_THREAD_VERSION) || BOOST_THREAD_VERSION != 4
#error "kiln needs BOOST_THREAD_VERSION=4: link the kiln target, which defines it"
#endif

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/thread/future.hpp>

namespace kiln::pax {

namespace detail {

template <typename P>
struct Payload {
    P value;
};

template <>
struct Payload<void> {};

}  // namespace detail

// Copies share one reply channel. Only the first answer (value or exception) is delivered; later
// ones return false. A request dropped unanswered fails its future with the text given to
// SetUnansweredText, or with boost::broken_promise when none was given.
template <typename R, typename P = void>
class Request {
public:
    Request()
        requires std::is_void_v<P>
        : channel_(std::make_shared<Channel>()) {}

    template <typename T = P>
        requires(!std::is_void_v<T>)
    explicit Request(T payload) : channel_(std::make_shared<Channel>()) {
        channel_->payload.value = std::move(payload);
    }

    template <typename T = P>
        requires(!std::is_void_v<T>)
    const T& GetRequestPayload() const {
        return channel_->payload.value;
    }

    // Returns false, delivering nothing, when the request was answered before.
    bool SetReplyValue(R value) {
        if (channel_->answered.exchange(true)) {
            return false;
        }
        channel_->promise.set_value(std::move(value));
        return true;
    }

    // Returns false, delivering nothing, when the request was answered before.
    bool SetException(std::exception_ptr error) {
        if (channel_->answered.exchange(true)) {
            return false;
        }
        // Boost's own conversion keeps only the standard base of a standard exception; this
        // wrapper is what boost::rethrow_exception turns back into the original, type and all.
        channel_->promise.set_exception(boost::copy_exception(boost::exception_detail::std_exception_ptr_wrapper(error)));
        return true;
    }

    // What the reply says when the last copy of the request is destroyed before anyone answered it.
    void SetUnansweredText(std::string text) { channel_->unansweredText = std::move(text); }

    // May be called once per request (all copies together); a second call throws
    // boost::future_already_retrieved.
    boost::future<R> GetReplyFuture() { return channel_->promise.get_future(); }

private:
    struct Channel {
        ~Channel() {
            if (!answered && !unansweredText.empty()) {
                promise.set_exception(boost::copy_exception(std::runtime_error(unansweredText)));
            }
        }

        boost::promise<R> promise;
        std::atomic<bool> answered{false};
        detail::Payload<P> payload;
        std::string unansweredText;
    };

    std::shared_ptr<Channel> channel_;
};

}  // namespace kiln::pax
