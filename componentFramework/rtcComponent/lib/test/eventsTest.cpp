/*
 * Tests the catalogue of standard events and the events themselves: their ids, their cloning, and
 * how a command event is answered or failed. A command event carries a request whose copies share
 * one reply, so a test takes the future from the original request and then answers through an
 * event or a clone. AnswerCommand and FailCommand report by their result whether they settled the
 * command, and the tests check both the result and what the future delivers.
 */
#include <zorix/componentFramework/events.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

using events::EventDescriptor;

// Indexes the descriptors so that tests can look them up by id. If an id occurred twice, the first
// descriptor would stay.
std::map<std::string, EventDescriptor> ById(const std::vector<EventDescriptor>& descriptors) {
    std::map<std::string, EventDescriptor> byId;
    for (const auto& descriptor : descriptors) {
        byId.emplace(descriptor.id, descriptor);
    }
    return byId;
}

TEST(ListEvents, ListsTheCatalogueInAscendingOrderOfId) {
    const auto descriptors = events::listEvents();
    // Stops the test on a wrong count, so front and back are not called on an empty list. An event
    // added to the catalogue changes this number.
    ASSERT_EQ(descriptors.size(), 29u);
    EXPECT_EQ(descriptors.front().id, "events.ClearAlerts");
    EXPECT_EQ(descriptors.back().id, "events.UpdateError");
    EXPECT_TRUE(std::is_sorted(descriptors.begin(), descriptors.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    std::vector<std::string> outcomes;
    for (const auto& descriptor : descriptors) {
        // Splits the list by kind: the eight outcomes have kind 1, and the other 21 descriptors
        // must have kind 0.
        if (descriptor.kind == 1) {
            outcomes.push_back(descriptor.id);
        } else {
            EXPECT_EQ(descriptor.kind, 0u) << descriptor.id;
        }
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"events.Done", "events.Error", "events.MeasureDone",
                                                  "events.MeasureError", "events.OptimiseDone",
                                                  "events.OptimiseError", "events.UpdateDone", "events.UpdateError"}));
}

TEST(ListEvents, DescribesThePayloadTypeOfEachShape) {
    auto byId = ById(events::listEvents());
    // Measure, Optimise and Update share one request type, while Init and SetLogLevel each have
    // another. A command is described by its request type, a done event by void and an error event
    // by exception_ptr.
    EXPECT_EQ(byId.at("events.Measure").payloadType, byId.at("events.Optimise").payloadType);
    EXPECT_EQ(byId.at("events.Measure").payloadType, byId.at("events.Update").payloadType);
    EXPECT_NE(byId.at("events.Measure").payloadType, byId.at("events.Init").payloadType);
    EXPECT_NE(byId.at("events.SetLogLevel").payloadType, byId.at("events.Init").payloadType);
    EXPECT_NE(byId.at("events.SetLogLevel").payloadType, byId.at("events.Measure").payloadType);
    EXPECT_EQ(byId.at("events.Init").payloadType, std::type_index(typeid(events::Init::Request)));
    EXPECT_EQ(byId.at("events.MeasureDone").payloadType, std::type_index(typeid(void)));
    EXPECT_EQ(byId.at("events.UpdateError").payloadType, std::type_index(typeid(std::exception_ptr)));
}

TEST(Events, IdsMatchTheirClassNames) {
    EXPECT_STREQ(events::Init(events::Init::Request()).GetId(), "events.Init");
    EXPECT_STREQ(events::Measure(events::Measure::Request("x")).GetId(), "events.Measure");
    EXPECT_STREQ(events::OptimiseDone().GetId(), "events.OptimiseDone");
    EXPECT_STREQ(events::UpdateError(nullptr).GetId(), "events.UpdateError");
}

TEST(Events, AClonedCommandAnswersTheSameRequest) {
    events::Measure::Request request("exposure=2");
    // Taken before cloning, from the original request: the answer given through the clone arrives
    // here because the copies share the reply.
    auto reply = request.GetReplyFuture();
    const events::Measure event(request);
    std::unique_ptr<events::Measure> clone(event.Clone());
    // GetId gives a C string, so this compares addresses: the clone must return the same string,
    // not merely equal text.
    EXPECT_EQ(clone->GetId(), event.GetId());
    EXPECT_EQ(clone->GetRequest().GetRequestPayload(), "exposure=2");
    clone->GetRequest().SetReplyValue("OK");
    EXPECT_EQ(reply.get(), "OK");
}

TEST(Events, AClonedErrorSharesTheExceptionAndANullOneStaysNull) {
    auto error = std::make_exception_ptr(std::runtime_error("lost"));
    const events::MeasureError event(error);
    // Calls Clone through the base class, as code that knows only AnyEvent does. The caller owns
    // the result, and the cast below shows that the clone kept its full type.
    std::unique_ptr<kiln::AnyEvent> clone(static_cast<const kiln::AnyEvent&>(event).Clone());
    auto* clonedError = dynamic_cast<events::MeasureError*>(clone.get());
    ASSERT_NE(clonedError, nullptr);
    EXPECT_EQ(clonedError->GetId(), event.GetId());
    // Exception pointers are equal when they refer to the same exception object, so the clone
    // shares it instead of copying it.
    EXPECT_EQ(clonedError->GetError(), error);

    const events::Error empty(nullptr);
    std::unique_ptr<events::Error> emptyClone(empty.Clone());
    EXPECT_EQ(empty.GetError(), nullptr);
    EXPECT_EQ(emptyClone->GetError(), nullptr);
}

TEST(AnswerCommand, AnswersACommandOfEveryPayloadShapeOnce) {
    events::Init::Request init;
    events::Measure::Request measure("exposure=2");
    // A null payload is enough here, since answering a command does not need it.
    events::SetLogLevel::Request setLogLevel(nullptr);
    std::vector<std::pair<std::shared_ptr<kiln::AnyEvent>, boost::future<std::string>>> commands;
    commands.emplace_back(std::make_shared<events::Init>(init), init.GetReplyFuture());
    commands.emplace_back(std::make_shared<events::Measure>(measure), measure.GetReplyFuture());
    commands.emplace_back(std::make_shared<events::SetLogLevel>(setLogLevel), setLogLevel.GetReplyFuture());
    // The first answer settles the command, and later attempts to answer or fail it return false.
    // The future is read last, to show that they did not change the first answer.
    for (auto& [event, reply] : commands) {
        EXPECT_TRUE(events::AnswerCommand(event.get(), std::string("OK ") + event->GetId()));
        EXPECT_FALSE(events::AnswerCommand(event.get(), "again"));
        EXPECT_FALSE(events::FailCommand(event.get(), std::make_exception_ptr(std::runtime_error("late"))));
        EXPECT_EQ(reply.get(), std::string("OK ") + event->GetId());
    }
}

TEST(FailCommand, FailsTheRequestWithTheGivenException) {
    events::Update::Request request("x");
    auto reply = request.GetReplyFuture();
    const events::Update event(request);
    EXPECT_TRUE(events::FailCommand(&event, std::make_exception_ptr(std::invalid_argument("bad x"))));
    // The future throws the type that was given, not a general error, so a caller can tell causes
    // apart.
    EXPECT_THROW(reply.get(), std::invalid_argument);
}

TEST(AnswerCommand, RefusesEventsThatCarryNoCommand) {
    const events::Done done;
    const events::Error error(nullptr);
    // The id of a command does not make an event one.
    const kiln::AnyEvent impostor("events.Init");
    // Commands are recognised by type: the impostor has the id of Init but is a plain AnyEvent. A
    // null pointer is refused with false like the others, not with a crash or an exception.
    for (const kiln::AnyEvent* event : std::vector<const kiln::AnyEvent*>{&done, &error, &impostor, nullptr}) {
        EXPECT_FALSE(events::AnswerCommand(event, "OK"));
        EXPECT_FALSE(events::FailCommand(event, std::make_exception_ptr(std::runtime_error("no"))));
    }
}

}  // namespace
