/*
 * Tests that copies of a request answer one shared future, which yields a value, an exception or a
 * broken promise, and that a stop token keeps to the source state it was taken from.
 */
#include "kiln/pax/request.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kiln/stopToken.hpp"

namespace kiln {
namespace {

TEST(RequestTest, CopiesShareTheReplyAndOnlyTheFirstAnswerCounts) {
    pax::Request<std::string, std::string> request("payload");
    auto reply = request.GetReplyFuture();
    pax::Request<std::string, std::string> copy = request;
    EXPECT_EQ(copy.GetRequestPayload(), "payload");
    // The answer is given through a further copy on another thread, yet it reaches the future
    // taken from the original.
    std::thread answerer([copy]() mutable { EXPECT_TRUE(copy.SetReplyValue("OK")); });
    answerer.join();
    EXPECT_EQ(reply.get(), "OK");
    EXPECT_FALSE(request.SetReplyValue("again"));
    EXPECT_FALSE(request.SetException(std::make_exception_ptr(std::runtime_error("late"))));
}

struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(RequestTest, DeliversTheExceptionWithItsOwnTypeOrABrokenPromise) {
    pax::Request<std::string> failed;
    auto failedReply = failed.GetReplyFuture();
    EXPECT_TRUE(failed.SetException(std::make_exception_ptr(Refusal("refused"))));
    EXPECT_THROW(failedReply.get(), Refusal);

    // Declared outside the block to outlive the request, whose destruction without an answer
    // breaks the promise.
    boost::future<std::string> droppedReply;
    {
        pax::Request<std::string> dropped;
        droppedReply = dropped.GetReplyFuture();
    }
    EXPECT_THROW(droppedReply.get(), boost::broken_promise);
}

TEST(StopSourceTest, ANewSourceStartsUnstoppedWhileOldTokensStayStopped) {
    StopSource source;
    StopToken oldToken = source.GetToken();
    source.RequestStop();
    EXPECT_TRUE(oldToken.StopRequested());
    // Assignment gives the source a fresh state, while oldToken still refers to the stopped one.
    source = StopSource();
    EXPECT_FALSE(source.GetToken().StopRequested());
    EXPECT_TRUE(oldToken.StopRequested());
}

}  // namespace
}  // namespace kiln
