#include "chartkit/interpreter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model.hpp"
#include "modelLoader.hpp"

namespace chartkit {

using detail::Block;
using detail::Model;
using detail::NamedEvent;
using detail::noState;
using detail::StateIndex;
using detail::StateKind;
using detail::TransitionIndex;
using detail::TransitionNode;

namespace {

constexpr StateIndex rootIndex = 0;
// Events with names made at run time would grow the match cache without bound.
constexpr std::size_t matchCacheLimit = 1024;

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

bool DescriptorMatches(std::string_view descriptor, std::string_view name) {
    return descriptor == "*" || name == descriptor ||
           (name.starts_with(descriptor) && name.size() > descriptor.size() && name[descriptor.size()] == '.');
}

// The states a microstep of one transition exits and enters, and the configuration it left.
struct StepPlan {
    bool known = false;
    std::vector<StateIndex> from;
    std::vector<StateIndex> exits;    // in exit order
    std::vector<StateIndex> entries;  // in entry order
    std::vector<StateIndex> defaultEntries;
};

template <typename T>
void AddUnique(std::vector<T>& items, T item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) {
        items.push_back(item);
    }
}

}  // namespace

class Interpreter::Impl {
public:
    explicit Impl(Context* context) : context_(context) {}

    void Load(const std::string& document, const std::string& documentName, const std::list<Action*>& actions,
              const std::list<Activity*>& activities, const ReplaceRules& rules, bool appending) {
        if (started_) {
            throw std::logic_error("chartkit: a chart cannot be loaded or extended once started");
        }
        if (appending && !loaded_) {
            throw std::logic_error("chartkit: load a chart before appending to it");
        }
        detail::ModelLoader loader(model_, actions, activities);
        if (appending) {
            loader.Append(rules.Apply(document), documentName);
        } else {
            loaded_ = false;
            loader.Load(rules.Apply(document), documentName);
            loaded_ = true;
        }
        ForgetMatches();
        active_.assign(model_.states.size(), 0);
        PrecomputeTransitions();
    }

    void Start() {
        if (!loaded_) {
            throw std::logic_error("chartkit: no chart loaded");
        }
        if (started_) {
            throw std::logic_error("chartkit: the chart has already been started");
        }
        started_ = true;
        running_ = true;
        enabled_.assign(1, model_.states[rootIndex].initialTransition);
        ExecuteBlock(model_.transitions[enabled_.front()].actions);
        ComputeEntrySet();
        EnterStates(entrySet_, defaultEntry_);
        RunToCompletion();
    }

    bool Process(const Event& event) {
        if (!running_) {
            return false;
        }
        context_->SetCurrentEvent(&event);
        SelectTransitions(&MatchesFor(event.GetId()));
        const bool accepted = !enabled_.empty();
        if (accepted) {
            Microstep();
        }
        // The macrostep completes even after an event that enables nothing, as in the W3C main event
        // loop: an error.execution raised by a failing guard is handled now, not at the next event.
        RunToCompletion();
        context_->SetCurrentEvent(nullptr);
        return accepted;
    }

    void Stop() {
        running_ = false;
        context_->SetCurrentEvent(nullptr);
        exitSet_.assign(configuration_.rbegin(), configuration_.rend());
        ExitStates(exitSet_);
        internalQueue_.clear();
        internalHead_ = 0;
    }

    bool IsRunning() const { return running_; }
    bool IsFinished() const { return finished_; }

    const std::string& GetStatus(bool atomicOnly) const {
        if (statusDirty_ || statusAtomicOnly_ != atomicOnly) {
            BuildStatus(atomicOnly);
            statusDirty_ = false;
            statusAtomicOnly_ = atomicOnly;
        }
        return *status_;
    }

    std::uint64_t GetConfigurationVersion() const { return configurationVersion_; }

    std::vector<CandidateTransition> CandidatesFor(std::string_view eventName) const {
        std::vector<TransitionIndex> found;
        if (running_) {
            for (StateIndex atomic : configuration_) {
                if (model_.states[atomic].children.empty()) {
                    AddCandidatesFrom(atomic, eventName, found);
                }
            }
        }
        std::vector<CandidateTransition> candidates;
        candidates.reserve(found.size());
        for (TransitionIndex t : found) {
            candidates.push_back(Describe(model_.transitions[t]));
        }
        return candidates;
    }

private:
    void AddCandidatesFrom(StateIndex atomic, std::string_view eventName, std::vector<TransitionIndex>& found) const {
        for (StateIndex state = atomic; state != noState; state = model_.states[state].parent) {
            for (TransitionIndex t : model_.states[state].transitions) {
                const TransitionNode& transition = model_.transitions[t];
                const bool matches =
                    std::any_of(transition.descriptors.begin(), transition.descriptors.end(),
                                [eventName](const std::string& d) { return DescriptorMatches(d, eventName); });
                if (!matches) {
                    continue;
                }
                AddUnique(found, t);
                if (!transition.condition) {
                    return;
                }
            }
        }
    }

    CandidateTransition Describe(const TransitionNode& transition) const {
        CandidateTransition candidate{model_.states[transition.source].id, {}, {}};
        for (StateIndex target : transition.targets) {
            candidate.targets.push_back(model_.states[target].id);
        }
        if (transition.condition) {
            candidate.guard = transition.condition->getId();
        }
        return candidate;
    }

    // The status of a single state is its id, which needs no text of its own.
    void BuildStatus(bool atomicOnly) const {
        const auto listed = [this, atomicOnly](StateIndex state) {
            return !atomicOnly || model_.states[state].children.empty();
        };
        if (std::count_if(configuration_.begin(), configuration_.end(), listed) == 1) {
            status_ = &model_.states[*std::find_if(configuration_.begin(), configuration_.end(), listed)].id;
            return;
        }
        statusText_.clear();
        for (StateIndex state : configuration_) {
            if (listed(state)) {
                if (!statusText_.empty()) {
                    statusText_ += ' ';
                }
                statusText_ += model_.states[state].id;
            }
        }
        status_ = &statusText_;
    }

    // What the processing of every event needs of the model and would otherwise work out again each time.
    void PrecomputeTransitions() {
        domains_.clear();
        for (const TransitionNode& transition : model_.transitions) {
            domains_.push_back(TransitionDomain(transition));
        }
        stepPlans_.assign(model_.transitions.size(), {});
        hasEventlessTransitions_ = std::any_of(model_.states.begin(), model_.states.end(), [this](const auto& state) {
            return std::any_of(state.transitions.begin(), state.transitions.end(),
                               [this](TransitionIndex t) { return model_.transitions[t].IsEventless(); });
        });
    }

    const std::vector<char>& MatchesFor(const char* name) {
        RecentName& recent = recentNames_[(reinterpret_cast<std::uintptr_t>(name) >> 4) % recentNames_.size()];
        if (recent.address == name && std::strcmp(recent.text.c_str(), name) == 0) {
            return *recent.matches;
        }
        const std::vector<char>& matches = MatchesByText(name);
        recent.address = name;
        recent.text = name;
        recent.matches = &matches;
        return matches;
    }

    const std::vector<char>& MatchesByText(std::string_view name) {
        if (auto found = matchCache_.find(name); found != matchCache_.end()) {
            return found->second;
        }
        if (matchCache_.size() >= matchCacheLimit) {
            ForgetMatches();
        }
        std::vector<char> matches(model_.transitions.size(), 0);
        for (std::size_t t = 0; t < matches.size(); ++t) {
            const auto& descriptors = model_.transitions[t].descriptors;
            matches[t] = std::any_of(descriptors.begin(), descriptors.end(),
                                     [name](const std::string& d) { return DescriptorMatches(d, name); });
        }
        return matchCache_.emplace(std::string(name), std::move(matches)).first->second;
    }

    void ForgetMatches() {
        matchCache_.clear();
        recentNames_.fill({});
    }

    // Eventless transitions when `matches` is null.
    void SelectTransitions(const std::vector<char>* matches) {
        enabled_.clear();
        for (StateIndex atomic : configuration_) {
            if (!model_.states[atomic].children.empty()) {
                continue;
            }
            bool found = false;
            for (StateIndex state = atomic; state != noState && !found; state = model_.states[state].parent) {
                for (TransitionIndex t : model_.states[state].transitions) {
                    const TransitionNode& transition = model_.transitions[t];
                    bool eventMatches = matches ? (*matches)[t] != 0 : transition.IsEventless();
                    if (eventMatches && ConditionHolds(transition)) {
                        AddUnique(enabled_, t);
                        found = true;
                        break;
                    }
                }
            }
        }
        if (enabled_.size() > 1) {
            RemoveConflictingTransitions();
        }
    }

    bool ConditionHolds(const TransitionNode& transition) {
        if (!transition.condition) {
            return true;
        }
        try {
            return transition.condition->evaluate(context_);
        } catch (...) {
            RaiseErrorExecution();
            return false;
        }
    }

    // Of two transitions that would exit a common state, the one from the deeper source wins,
    // otherwise the one selected first (document order).
    void RemoveConflictingTransitions() {
        filtered_.clear();
        for (TransitionIndex t1 : enabled_) {
            bool preempted = false;
            exitSet_.clear();
            AddExitSet(t1, exitSet_);
            toRemove_.clear();
            for (TransitionIndex t2 : filtered_) {
                otherExitSet_.clear();
                AddExitSet(t2, otherExitSet_);
                bool intersect = std::any_of(exitSet_.begin(), exitSet_.end(), [this](StateIndex s) {
                    return std::find(otherExitSet_.begin(), otherExitSet_.end(), s) != otherExitSet_.end();
                });
                if (!intersect) {
                    continue;
                }
                if (model_.IsDescendant(model_.transitions[t1].source, model_.transitions[t2].source)) {
                    toRemove_.push_back(t2);
                } else {
                    preempted = true;
                    break;
                }
            }
            if (!preempted) {
                std::erase_if(filtered_, [this](TransitionIndex t) {
                    return std::find(toRemove_.begin(), toRemove_.end(), t) != toRemove_.end();
                });
                filtered_.push_back(t1);
            }
        }
        enabled_.swap(filtered_);
    }

    void RunToCompletion() {
        while (running_) {
            if (hasEventlessTransitions_) {
                SelectTransitions(nullptr);
            } else {
                enabled_.clear();
            }
            if (enabled_.empty()) {
                if (internalHead_ == internalQueue_.size()) {
                    break;
                }
                const Event* internal = internalQueue_[internalHead_++];
                context_->SetCurrentEvent(internal);
                SelectTransitions(&MatchesFor(internal->GetId()));
            }
            if (!enabled_.empty()) {
                Microstep();
            }
        }
        internalQueue_.clear();
        internalHead_ = 0;
    }

    void Microstep() {
        if (enabled_.size() == 1) {
            const StepPlan& plan = PlanOf(enabled_.front());
            Microstep(plan.exits, plan.entries, plan.defaultEntries);
        } else {
            ComputeExitSet();
            ComputeEntrySet();
            Microstep(exitSet_, entrySet_, defaultEntry_);
        }
    }

    void Microstep(const std::vector<StateIndex>& exits, const std::vector<StateIndex>& entries,
                   const std::vector<StateIndex>& defaultEntries) {
        ExitStates(exits);
        for (TransitionIndex t : enabled_) {
            ExecuteBlock(model_.transitions[t].actions);
        }
        EnterStates(entries, defaultEntries);
    }

    // The states a microstep of one transition exits and enters depend only on the transition and
    // the configuration it leaves, which comes back as a chart goes round its states; so each
    // transition keeps those of its last microstep.
    const StepPlan& PlanOf(TransitionIndex t) {
        StepPlan& plan = stepPlans_[t];
        if (!plan.known || plan.from != configuration_) {
            ComputeExitSet();
            ComputeEntrySet();
            plan.from = configuration_;
            plan.exits = exitSet_;
            plan.entries = entrySet_;
            plan.defaultEntries = defaultEntry_;
            plan.known = true;
        }
        return plan;
    }

    // The states the transitions of enabled_ exit, into exitSet_ in exit order.
    void ComputeExitSet() {
        exitSet_.clear();
        for (TransitionIndex t : enabled_) {
            AddExitSet(t, exitSet_);
        }
        std::sort(exitSet_.begin(), exitSet_.end(), std::greater<>());
    }

    void ExitStates(const std::vector<StateIndex>& exits) {
        for (StateIndex state : exits) {
            const auto& node = model_.states[state];
            ExecuteBlocks(node.onExit);
            for (Activity* activity : node.activities) {
                try {
                    activity->stop(context_);
                } catch (...) {
                    RaiseErrorExecution();
                }
            }
            configuration_.erase(std::find(configuration_.begin(), configuration_.end(), state));
            active_[state] = 0;
            ConfigurationChanged();
        }
    }

    void EnterStates(const std::vector<StateIndex>& entries, const std::vector<StateIndex>& defaultEntries) {
        for (StateIndex state : entries) {
            EnterState(state, defaultEntries);
        }
    }

    // The states the transitions of enabled_ enter, into entrySet_ in entry order, and the compound
    // states among them entered by default, into defaultEntry_.
    void ComputeEntrySet() {
        entrySet_.clear();
        defaultEntry_.clear();
        for (TransitionIndex t : enabled_) {
            const TransitionNode& transition = model_.transitions[t];
            for (StateIndex target : transition.targets) {
                AddDescendantStatesToEnter(target);
            }
            StateIndex domain = domains_[t];
            for (StateIndex target : transition.targets) {
                AddAncestorStatesToEnter(target, domain);
            }
        }
        std::sort(entrySet_.begin(), entrySet_.end());
    }

    void EnterState(StateIndex state, const std::vector<StateIndex>& defaultEntries) {
        configuration_.insert(std::lower_bound(configuration_.begin(), configuration_.end(), state), state);
        active_[state] = 1;
        ConfigurationChanged();
        const auto& node = model_.states[state];
        ExecuteBlocks(node.onEntry);
        if (std::find(defaultEntries.begin(), defaultEntries.end(), state) != defaultEntries.end()) {
            ExecuteBlock(model_.transitions[node.initialTransition].actions);
        }
        for (Activity* activity : node.activities) {
            try {
                activity->start(context_);
            } catch (...) {
                RaiseErrorExecution();
            }
        }
        if (node.kind == StateKind::final) {
            ReachFinalState(state);
        }
    }

    void ReachFinalState(StateIndex state) {
        StateIndex parent = model_.states[state].parent;
        if (parent == rootIndex) {
            running_ = false;
            finished_ = true;
            return;
        }
        internalQueue_.push_back(model_.states[parent].doneEvent.get());
        StateIndex grandparent = model_.states[parent].parent;
        if (model_.states[grandparent].kind == StateKind::parallel) {
            const auto& regions = model_.states[grandparent].children;
            if (std::all_of(regions.begin(), regions.end(), [this](StateIndex s) { return IsInFinalState(s); })) {
                internalQueue_.push_back(model_.states[grandparent].doneEvent.get());
            }
        }
    }

    bool IsInFinalState(StateIndex state) const {
        const auto& node = model_.states[state];
        if (node.kind == StateKind::compound) {
            return std::any_of(node.children.begin(), node.children.end(), [this](StateIndex child) {
                return active_[child] && model_.states[child].kind == StateKind::final;
            });
        }
        if (node.kind == StateKind::parallel) {
            return std::all_of(node.children.begin(), node.children.end(),
                               [this](StateIndex child) { return IsInFinalState(child); });
        }
        return false;
    }

    void AddDescendantStatesToEnter(StateIndex state) {
        AddUnique(entrySet_, state);
        const auto& node = model_.states[state];
        if (node.kind == StateKind::compound) {
            defaultEntry_.push_back(state);
            for (StateIndex target : model_.transitions[node.initialTransition].targets) {
                AddDescendantStatesToEnter(target);
            }
            for (StateIndex target : model_.transitions[node.initialTransition].targets) {
                AddAncestorStatesToEnter(target, state);
            }
        } else if (node.kind == StateKind::parallel) {
            EnterMissingRegions(state);
        }
    }

    void AddAncestorStatesToEnter(StateIndex state, StateIndex ancestor) {
        for (StateIndex s = model_.states[state].parent; s != ancestor && s != rootIndex; s = model_.states[s].parent) {
            AddUnique(entrySet_, s);
            if (model_.states[s].kind == StateKind::parallel) {
                EnterMissingRegions(s);
            }
        }
    }

    void EnterMissingRegions(StateIndex parallel) {
        for (StateIndex region : model_.states[parallel].children) {
            bool entered = std::any_of(entrySet_.begin(), entrySet_.end(),
                                       [this, region](StateIndex s) { return model_.IsDescendant(s, region); });
            if (!entered) {
                AddDescendantStatesToEnter(region);
            }
        }
    }

    void AddExitSet(TransitionIndex t, std::vector<StateIndex>& exitSet) const {
        StateIndex domain = domains_[t];
        if (domain == noState) {
            return;
        }
        for (StateIndex state : configuration_) {
            if (model_.IsDescendant(state, domain)) {
                AddUnique(exitSet, state);
            }
        }
    }

    bool IsCompoundOrRoot(StateIndex state) const {
        return model_.states[state].kind == StateKind::compound || model_.states[state].kind == StateKind::root;
    }

    bool AllDescendantsOf(const std::vector<StateIndex>& states, StateIndex ancestor) const {
        return std::all_of(states.begin(), states.end(),
                           [this, ancestor](StateIndex s) { return model_.IsDescendant(s, ancestor); });
    }

    StateIndex TransitionDomain(const TransitionNode& transition) const {
        if (transition.targets.empty()) {
            return noState;
        }
        if (transition.internal && IsCompoundOrRoot(transition.source) &&
            AllDescendantsOf(transition.targets, transition.source)) {
            return transition.source;
        }
        // The least common compound ancestor of the source and the targets.
        for (StateIndex s = model_.states[transition.source].parent; s != noState; s = model_.states[s].parent) {
            if (IsCompoundOrRoot(s) && AllDescendantsOf(transition.targets, s)) {
                return s;
            }
        }
        return rootIndex;
    }

    void ExecuteBlocks(const std::vector<Block>& blocks) {
        for (const Block& block : blocks) {
            ExecuteBlock(block);
        }
    }

    void ExecuteBlock(const Block& block) {
        for (Executable* action : block) {
            try {
                action->execute(context_);
            } catch (...) {
                RaiseErrorExecution();
                return;
            }
        }
    }

    void ConfigurationChanged() {
        ++configurationVersion_;
        statusDirty_ = true;
    }

    void RaiseErrorExecution() { internalQueue_.push_back(&errorExecution_); }

    Context* context_;
    Model model_;
    bool loaded_ = false;
    bool started_ = false;
    bool running_ = false;
    bool finished_ = false;
    std::vector<StateIndex> configuration_;  // ascending index, which is document order
    std::vector<char> active_;
    std::vector<const Event*> internalQueue_;
    std::size_t internalHead_ = 0;
    NamedEvent errorExecution_{"error.execution"};
    std::vector<StateIndex> domains_;  // of each transition, noState for one without targets
    std::vector<StepPlan> stepPlans_;  // of each transition, for a microstep that takes it alone
    bool hasEventlessTransitions_ = false;
    std::unordered_map<std::string, std::vector<char>, NameHash, std::equal_to<>> matchCache_;

    // Event names are string literals as a rule, so the address of a name finds its matches without
    // hashing the name; the text is compared too, since a freed name's address may come back with
    // another name.
    struct RecentName {
        const char* address = nullptr;
        std::string text;
        const std::vector<char>* matches = nullptr;
    };
    std::array<RecentName, 64> recentNames_;
    std::uint64_t configurationVersion_ = 0;
    mutable std::string statusText_;  // of several states
    mutable const std::string* status_ = &statusText_;
    mutable bool statusDirty_ = true;
    mutable bool statusAtomicOnly_ = true;

    // Scratch space reused by every step, so that steady-state processing does not allocate.
    std::vector<TransitionIndex> enabled_;
    std::vector<TransitionIndex> filtered_;
    std::vector<TransitionIndex> toRemove_;
    std::vector<StateIndex> exitSet_;
    std::vector<StateIndex> otherExitSet_;
    std::vector<StateIndex> entrySet_;
    std::vector<StateIndex> defaultEntry_;
};

Interpreter::Interpreter(Context* context) : impl_(std::make_unique<Impl>(context)) {}

Interpreter::~Interpreter() = default;

void Interpreter::Load(const std::string& document, const std::string& documentName,
                       const std::list<Action*>& actions, const std::list<Activity*>& activities,
                       const ReplaceRules& rules) {
    impl_->Load(document, documentName, actions, activities, rules, false);
}

void Interpreter::Append(const std::string& document, const std::string& documentName,
                         const std::list<Action*>& actions, const std::list<Activity*>& activities,
                         const ReplaceRules& rules) {
    impl_->Load(document, documentName, actions, activities, rules, true);
}

void Interpreter::Start() { impl_->Start(); }

bool Interpreter::Process(const Event& event) { return impl_->Process(event); }

void Interpreter::Stop() { impl_->Stop(); }

bool Interpreter::IsRunning() const { return impl_->IsRunning(); }

bool Interpreter::IsFinished() const { return impl_->IsFinished(); }

const std::string& Interpreter::GetStatus(bool atomicOnly) const { return impl_->GetStatus(atomicOnly); }

std::uint64_t Interpreter::GetConfigurationVersion() const { return impl_->GetConfigurationVersion(); }

std::vector<CandidateTransition> Interpreter::CandidatesFor(std::string_view eventName) const {
    return impl_->CandidatesFor(eventName);
}

}  // namespace chartkit
