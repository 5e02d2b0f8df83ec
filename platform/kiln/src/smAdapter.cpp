/*
 * Feeds queued events to the chart interpreter on the thread that runs the io_context. PostEvent
 * pushes to the queue and, if needed, schedules DrainQueue, which hands the events to Process one
 * at a time; Process runs the interpreter, offers an event that was not taken to its reject
 * handler, then tells the listeners. The current batch and the index of its next event are
 * members, so that a drain cut short by an exception can be resumed.
 */
#include "kiln/smAdapter.hpp"

#include <stdexcept>

#include <boost/asio/post.hpp>

namespace kiln {

SMAdapter::SMAdapter(boost::asio::io_context& ioContext, chartkit::Context* context, chartkit::EventQueue& queue)
    : ioContext_(ioContext), queue_(queue), interpreter_(context) {}

void SMAdapter::SetStatusRepresentation(bool atomicStatesOnly) {
    // Adds 1 only for a real change: from the initial true, setting false adds 1 and setting false
    // again adds 0.
    representationChanges_ += atomicStatesOnly != atomicStatesOnly_;
    atomicStatesOnly_ = atomicStatesOnly;
}

void SMAdapter::LoadFromString(const std::string& document, const std::string& documentName,
                               std::list<chartkit::Action*>* actions, std::list<chartkit::Activity*>* activities,
                               const chartkit::ReplaceRules& rules) {
    // Both list pointers are dereferenced unchecked, so callers pass an empty list, not null.
    interpreter_.Load(document, documentName, *actions, *activities, rules);
}

void SMAdapter::AppendFromString(const std::string& document, const std::string& documentName,
                                 std::list<chartkit::Action*>* actions, std::list<chartkit::Activity*>* activities,
                                 const chartkit::ReplaceRules& rules) {
    interpreter_.Append(document, documentName, *actions, *activities, rules);
}

void SMAdapter::AddEventListener(chartkit::EventListener* listener) { listeners_.push_back(listener); }

void SMAdapter::RegisterRejectHandler(const std::string& eventId, RejectHandler handler) {
    rejectHandlers_.insert_or_assign(eventId, std::move(handler));
}

void SMAdapter::PostEvent(SharedEvent event) {
    if (!event) {
        throw std::invalid_argument("kiln::SMAdapter::PostEvent: the event must not be null");
    }
    // When Push returns false no handler is posted; the event is left to a drain already
    // scheduled.
    if (queue_.Push(std::move(event))) {
        ScheduleDrain();
    }
}

const std::string& SMAdapter::GetStatus() const { return interpreter_.GetStatus(atomicStatesOnly_); }

std::uint64_t SMAdapter::GetStatusVersion() const {
    return interpreter_.GetConfigurationVersion() + representationChanges_;
}

std::vector<chartkit::CandidateTransition> SMAdapter::CandidatesFor(std::string_view eventId) const {
    return interpreter_.CandidatesFor(eventId);
}

void SMAdapter::Start() {
    interpreter_.Start();
    NotifyListeners(nullptr);
    // The initial configuration may already be final, with no event to follow that would stop the
    // loop.
    if (interpreter_.IsFinished()) {
        ioContext_.stop();
    }
}

void SMAdapter::Stop() {
    interpreter_.Stop();
    queue_.Clear();
    // Also ends a DrainQueue loop when a listener or reject handler calls Stop(): its next test is
    // 0 < 0.
    batch_.clear();
    nextInBatch_ = 0;
}

void SMAdapter::ScheduleDrain() {
    boost::asio::post(ioContext_, [this] { DrainQueue(); });
}

// Events are taken from the queue in batches so that posting costs one lock, not one handler.
// An exception from a listener or reject handler leaves through the io_context; the events not
// processed yet stay in the batch for the next drain.
void SMAdapter::DrainQueue() {
    queue_.TakeAll(batch_);
    try {
        while (nextInBatch_ < batch_.size()) {
            // The index moves on before processing, so an event whose handling throws is not
            // repeated: if the third of five throws, the next drain starts at index 3. The local
            // entry keeps the event alive even if the batch is cleared meanwhile.
            chartkit::EventQueue::Entry event = std::move(batch_[nextInBatch_++]);
            Process(*event);
        }
    } catch (...) {
        // The remaining events would otherwise sit in the batch until some later post scheduled a
        // drain.
        ScheduleDrain();
        throw;
    }
    batch_.clear();
    nextInBatch_ = 0;
}

void SMAdapter::Process(const chartkit::Event& event) {
    if (!interpreter_.Process(event)) {
        Reject(event);
    }
    // Listeners take a mutable pointer by their interface, but only read the event.
    NotifyListeners(const_cast<chartkit::Event*>(&event));
    if (interpreter_.IsFinished()) {
        ioContext_.stop();
    }
}

void SMAdapter::Reject(const chartkit::Event& event) {
    // The map's hash and comparison accept a string_view, so the lookup builds no std::string.
    auto handler = rejectHandlers_.find(std::string_view(event.GetId()));
    if (handler == rejectHandlers_.end()) {
        return;
    }
    // Handlers take an AnyEvent, so an event of another type is passed over even when its id is
    // registered.
    if (const auto* anyEvent = dynamic_cast<const AnyEvent*>(&event)) {
        handler->second(*anyEvent, GetStatus());
    }
}

void SMAdapter::NotifyListeners(chartkit::Event* event) {
    // A listener must not call AddEventListener from here: growing the vector would invalidate
    // this loop's iterators.
    for (chartkit::EventListener* listener : listeners_) {
        listener->notifyEvent(event);
    }
}

}  // namespace kiln
