/*
 * Reads SCXML text with pugixml and fills a Model of states and transitions, throwing LoadError at
 * the first problem. Load starts again from a lone root, while Append adds to the model already
 * there; both run through Read. States are read depth first. Guards, actions and activities are
 * looked up at once, but target ids are only queued in pendingTargets_. When the whole tree is
 * read, ResolveTargets turns the queued ids into indices, so a transition may name a state defined
 * further down. States and transitions refer to each other by position in the Model's vectors, so
 * reading only appends to them.
 */
#include "modelLoader.hpp"

#include <algorithm>
#include <sstream>

#include "chartkit/loadError.hpp"

namespace chartkit::detail {

namespace {

constexpr std::string_view scxmlNamespace = "http://www.w3.org/2005/07/scxml";
constexpr StateIndex rootIndex = 0;

// Splits on runs of whitespace, so "  a  b " gives a and b. Empty or blank text gives an empty
// list, which ReadTransition and ResolveTargets use to detect an attribute that is present but
// empty.
std::vector<std::string> SplitOnBlanks(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// "foo.*" and "foo." mean the same as "foo": every event whose name is foo or starts with "foo.".
std::string NormalisedDescriptor(std::string descriptor) {
    // One suffix at most is removed: "foo.*" has five characters and is cut to the three of "foo".
    // A lone "*" is too short to match and stays the wildcard; the size test below keeps a lone
    // "." as it is.
    if (descriptor.ends_with(".*")) {
        descriptor.resize(descriptor.size() - 2);
    } else if (descriptor.size() > 1 && descriptor.ends_with('.')) {
        descriptor.pop_back();
    }
    return descriptor;
}

// Lets CheckAttributes accept namespace declarations on every element. The colon in the second
// test keeps out names that merely begin with the same letters.
bool IsNamespaceDeclaration(std::string_view attribute) {
    return attribute == "xmlns" || attribute.starts_with("xmlns:");
}

// The result is a view into the argument, so it is valid only as long as the element name it was
// taken from.
std::string_view PrefixOf(std::string_view qualifiedName) {
    auto colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualifiedName.substr(0, colon);
}

}  // namespace

ModelLoader::ModelLoader(Model& model, const std::list<Action*>& actions, const std::list<Activity*>& activities)
    : model_(model), actions_(actions), activities_(activities) {}

void ModelLoader::Load(const std::string& text, const std::string& documentName) {
    Read(text, documentName, false);
}

// The model must already hold its root state, because Read indexes it before parsing anything.
void ModelLoader::Append(const std::string& text, const std::string& documentName) {
    Read(text, documentName, true);
}

// Shared path of Load and Append. The sizes of the model are noted before parsing so that the
// handler below can cut off what a failing document added, and the exception then goes on to the
// caller.
void ModelLoader::Read(const std::string& text, const std::string& documentName, bool appending) {
    documentName_ = documentName;
    // Kept for LineOf, which counts newlines in it. load_buffer parses a copy of its own, so the
    // text here stays unmodified and offsets still fit.
    text_ = text;
    pendingTargets_.clear();
    // This happens before parsing, so even malformed XML given to Load discards the earlier model.
    // The counts below are taken after the reset and therefore cannot bring it back.
    if (!appending) {
        model_.states.clear();
        model_.states.emplace_back().kind = StateKind::root;
        model_.transitions.clear();
        model_.stateById.clear();
    }
    const auto stateCount = model_.states.size();
    const auto transitionCount = model_.transitions.size();
    const auto rootChildCount = model_.states[rootIndex].children.size();
    extendedStates_.clear();
    try {
        pugi::xml_document document;
        pugi::xml_parse_result parsed = document.load_buffer(text_.data(), text_.size());
        if (!parsed) {
            throw LoadError(documentName_ + ":" + std::to_string(LineOf(parsed.offset)) +
                            ": malformed XML: " + parsed.description());
        }
        ReadDocument(document.document_element(), appending);
    } catch (...) {
        // The ids must be erased while the new states still exist, since they are read from them.
        // A duplicate id fails in ReadState before its state is added, so the entry of the state
        // that already held the id is not removed on that account.
        for (auto s = stateCount; s < model_.states.size(); ++s) {
            model_.stateById.erase(model_.states[s].id);
        }
        model_.states.resize(stateCount);
        model_.transitions.resize(transitionCount);
        model_.states[rootIndex].children.resize(rootChildCount);
        for (const auto& extended : extendedStates_) {
            StateNode& state = model_.states[extended.state];
            state.transitions.resize(extended.transitions);
            state.onEntry.resize(extended.onEntry);
            state.onExit.resize(extended.onExit);
            state.activities.resize(extended.activities);
        }
        throw;
    }
}

// Order matters here: children first, then the root's initial transition, which may take the first
// child or queue a target, and last the resolution of all queued targets.
void ModelLoader::ReadDocument(pugi::xml_node scxml, bool appending) {
    if (!scxml || !IsScxmlElement(scxml) || LocalName(scxml) != "scxml") {
        Fail(scxml, "the document element must be an SCXML <scxml> element in the namespace " +
                        std::string(scxmlNamespace));
    }
    CheckAttributes(scxml, {"initial", "name", "version"});
    if (auto version = scxml.attribute("version"); version && std::string_view(version.value()) != "1.0") {
        Fail(scxml, "unsupported SCXML version '" + std::string(version.value()) + "' (only 1.0)");
    }
    // The initial transition of the root is settled by Load. The loop below likewise accepts an
    // <initial> element only when not appending.
    if (appending && scxml.attribute("initial")) {
        Fail(scxml, "an appended document cannot choose the initial state");
    }
    if (!appending) {
        model_.name = scxml.attribute("name") ? scxml.attribute("name").value() : documentName_;
        model_.states[rootIndex].id = model_.name;
    }
    const auto firstNewChild = model_.states[rootIndex].children.size();
    for (pugi::xml_node child : ChildElements(scxml)) {
        std::string name = IsScxmlElement(child) ? LocalName(child) : "";
        // The lookup covers the whole model, so a top-level element can extend a state nested at
        // any depth, whichever of the three element names it uses. A nested element that reuses an
        // id is not looked up this way and fails as a duplicate in ReadState. A missing id is
        // never found, as RequiredAttribute keeps empty ids out of the map, so ReadState gets to
        // report it.
        const bool extends = appending && model_.stateById.contains(child.attribute("id").value());
        if (extends && (name == "state" || name == "parallel" || name == "final")) {
            ExtendState(child, model_.stateById.at(child.attribute("id").value()));
        } else if (name == "state" || name == "parallel" || name == "final") {
            ReadState(child, rootIndex);
        } else if (name == "initial" && !appending) {
            ReadInitialElement(child, rootIndex);
        } else if (name == "transition") {
            // Transitions of the root apply in every state, after those of the active states.
            model_.states[rootIndex].transitions.push_back(ReadTransition(child, rootIndex));
        } else {
            Fail(child, "not allowed in <scxml>");
        }
    }
    // An appended document may consist of extensions alone, but root transitions alone are not
    // enough. For Load this check also guarantees the child that CompleteInitialTransition takes
    // as the default.
    if (model_.states[rootIndex].children.size() == firstNewChild && extendedStates_.empty()) {
        Fail(scxml, "the document has no state");
    }
    if (!appending) {
        CompleteInitialTransition(rootIndex, scxml);
    }
    ResolveTargets();
}

// Adds the state, then its content and, by recursion, its descendants, which gives document order.
// The kind of a <state> is known only afterwards: it starts as atomic and becomes compound if it
// turns out to have child states.
StateIndex ModelLoader::ReadState(pugi::xml_node node, StateIndex parent) {
    const std::string element = LocalName(node);
    CheckAttributes(node, element == "state" ? std::initializer_list<std::string_view>{"id", "initial"}
                                             : std::initializer_list<std::string_view>{"id"});
    std::string id = RequiredAttribute(node, "id");
    // The index entered in the map is the current size, which is the position the new state gets a
    // few lines down. Nothing may be added to the states in between.
    if (!model_.stateById.emplace(id, static_cast<StateIndex>(model_.states.size())).second) {
        Fail(node, "a state with this id already exists");
    }
    const auto state = static_cast<StateIndex>(model_.states.size());
    // Growing the vector can move all states, and the recursion below grows it again. That is why
    // the state is reached by index each time instead of through a reference held across the loop.
    model_.states.emplace_back();
    model_.states[state].id = std::move(id);
    model_.states[state].parent = parent;
    model_.states[state].kind = element == "parallel" ? StateKind::parallel
                                : element == "final"  ? StateKind::final
                                                      : StateKind::atomic;
    model_.states[parent].children.push_back(state);

    for (pugi::xml_node child : ChildElements(node)) {
        const std::string name = IsScxmlElement(child) ? LocalName(child) : "";
        const bool isFinal = element == "final";
        if (ReadStateContent(child, name, state)) {
            continue;
        }
        if ((name == "state" || name == "parallel") && !isFinal) {
            ReadState(child, state);
        } else if (name == "final" && element == "state") {
            ReadState(child, state);
        } else if (name == "initial" && element == "state") {
            ReadInitialElement(child, state);
        } else {
            Fail(child, "not allowed in <" + element + ">");
        }
    }
    if (element == "state" && !model_.states[state].children.empty()) {
        model_.states[state].kind = StateKind::compound;
        // Only a <state> gets this far with an initial attribute or an <initial> element; the
        // other kinds were refused them earlier. The two branches below thus deal with a <state>
        // that names an initial state but has no children.
        CompleteInitialTransition(state, node);
    } else if (node.attribute("initial")) {
        Fail(node, "the initial attribute needs child states");
    } else if (model_.states[state].initialTransition >= 0) {
        Fail(node, "the <initial> element needs child states");
    }
    if (model_.states[state].kind == StateKind::compound || model_.states[state].kind == StateKind::parallel) {
        // A state with the id "door" gets the event "done.state.door". It is built here because
        // the kind is now final.
        model_.states[state].doneEvent = std::make_unique<NamedEvent>("done.state." + model_.states[state].id);
    }
    return state;
}

void ModelLoader::ExtendState(pugi::xml_node node, StateIndex state) {
    CheckAttributes(node, {"id"});
    StateNode& existing = model_.states[state];
    // Records the sizes before anything is added, for use by the handler in Read.
    extendedStates_.push_back({state, existing.transitions.size(), existing.onEntry.size(), existing.onExit.size(),
                               existing.activities.size()});
    for (pugi::xml_node child : ChildElements(node)) {
        if (!ReadStateContent(child, IsScxmlElement(child) ? LocalName(child) : "", state)) {
            Fail(child, "an appended document can add only transitions, entry and exit actions and activities "
                        "to the existing state '" + model_.states[state].id + "'");
        }
    }
}

// Handles the content that new and extended states have in common. Returns false for an element it
// does not take, leaving the caller to try others or to fail with a message of its own; errors
// inside an accepted element are thrown.
bool ModelLoader::ReadStateContent(pugi::xml_node child, const std::string& name, StateIndex state) {
    const bool isFinal = model_.states[state].kind == StateKind::final;
    if (name == "onentry" || name == "onexit") {
        CheckAttributes(child, {});
        auto& blocks = name == "onentry" ? model_.states[state].onEntry : model_.states[state].onExit;
        // A block is added even when the element is empty, and repeated elements give separate
        // blocks instead of being merged.
        blocks.push_back(ReadActions(child));
    } else if (name == "transition" && !isFinal) {
        auto transition = ReadTransition(child, state);
        model_.states[state].transitions.push_back(transition);
    } else if (name == "invoke" && !isFinal) {
        ReadInvoke(child, state);
    } else {
        return false;
    }
    return true;
}

void ModelLoader::ReadInitialElement(pugi::xml_node node, StateIndex state) {
    CheckAttributes(node, {});
    // Without this check the attribute would be silently ignored, since CompleteInitialTransition
    // returns early once an initial transition is set.
    if (node.parent().attribute("initial")) {
        Fail(node, "a state cannot have both an initial attribute and an <initial> element");
    }
    if (model_.states[state].initialTransition >= 0) {
        Fail(node, "a state can have only one <initial> element");
    }
    pugi::xml_node transition;
    for (pugi::xml_node child : ChildElements(node)) {
        // The last condition is true once a first transition has been seen, so it catches a second
        // one.
        if (!IsScxmlElement(child) || LocalName(child) != "transition" || transition) {
            Fail(child, "<initial> holds exactly one <transition>");
        }
        transition = child;
    }
    if (!transition) {
        Fail(node, "<initial> holds exactly one <transition>");
    }
    if (transition.attribute("event") || transition.attribute("cond") || !transition.attribute("target")) {
        Fail(transition, "the transition of <initial> needs a target and takes no event and no cond");
    }
    model_.states[state].initialTransition = ReadTransition(transition, state);
    // Set whatever the type attribute said, to agree with the transitions made in
    // CompleteInitialTransition.
    model_.transitions[model_.states[state].initialTransition].internal = true;
}

// Makes an initial transition for a state that had no <initial> element, from the initial
// attribute or else from the first child in document order. The state must have at least one
// child.
void ModelLoader::CompleteInitialTransition(StateIndex state, pugi::xml_node node) {
    if (model_.states[state].initialTransition >= 0) {
        return;
    }
    TransitionNode transition;
    transition.source = state;
    transition.internal = true;
    transition.line = LineOf(node.offset_debug());
    if (auto initial = node.attribute("initial")) {
        // The queued index is the one this transition receives when it is pushed below, so no
        // other transition may be added before that.
        pendingTargets_.push_back({static_cast<TransitionIndex>(model_.transitions.size()), initial.value(), node});
    } else {
        transition.targets.push_back(model_.states[state].children.front());
    }
    model_.states[state].initialTransition = static_cast<TransitionIndex>(model_.transitions.size());
    model_.transitions.push_back(std::move(transition));
}

// Appends the transition to the model and returns its index; the caller links it to the state.
// Without a type it is external, and without a target its target list stays empty.
TransitionIndex ModelLoader::ReadTransition(pugi::xml_node node, StateIndex source) {
    CheckAttributes(node, {"event", "cond", "target", "type"});
    TransitionNode transition;
    transition.source = source;
    transition.line = LineOf(node.offset_debug());
    if (auto event = node.attribute("event")) {
        for (auto& descriptor : SplitOnBlanks(event.value())) {
            transition.descriptors.push_back(NormalisedDescriptor(descriptor));
        }
        // An empty list is what IsEventless tests for, so letting event="" pass would turn the
        // transition into an eventless one.
        if (transition.descriptors.empty()) {
            Fail(node, "the event attribute is empty; leave it out for an eventless transition");
        }
    }
    if (auto cond = node.attribute("cond")) {
        transition.condition = FindCondition(node, cond.value());
    }
    if (auto type = node.attribute("type")) {
        std::string_view value = type.value();
        if (value != "internal" && value != "external") {
            Fail(node, "the type must be internal or external, not '" + std::string(value) + "'");
        }
        transition.internal = value == "internal";
    }
    transition.actions = ReadActions(node);
    // Equals the position of the push below; ReadActions adds no transitions, so the index holds
    // for the queued targets too.
    const auto index = static_cast<TransitionIndex>(model_.transitions.size());
    if (auto target = node.attribute("target")) {
        pendingTargets_.push_back({index, target.value(), node});
    }
    model_.transitions.push_back(std::move(transition));
    return index;
}

void ModelLoader::ReadInvoke(pugi::xml_node node, StateIndex state) {
    CheckAttributes(node, {"id"});
    if (node.first_child()) {
        Fail(node, "<invoke> takes no content");
    }
    // The id selects a registered activity. The model stores a plain pointer to it, as it does for
    // actions and guards, and does not own the object.
    model_.states[state].activities.push_back(FindActivity(node, RequiredAttribute(node, "id")));
}

// Custom actions must belong to a namespace other than SCXML. Where no default namespace is
// declared, an element without a prefix counts as SCXML and is refused. The element's own name is
// not checked: the name attribute alone selects the action.
Block ModelLoader::ReadActions(pugi::xml_node node) {
    Block actions;
    for (pugi::xml_node child : ChildElements(node)) {
        if (IsScxmlElement(child)) {
            Fail(child, "executable content other than custom actions is not supported");
        }
        CheckAttributes(child, {"name"});
        if (child.first_child()) {
            Fail(child, "a custom action takes no content");
        }
        actions.push_back(FindExecutable(child, RequiredAttribute(child, "name")));
    }
    return actions;
}

// Runs while the parsed document still exists, because the queued nodes are needed for error
// messages. The id map holds states of earlier documents as well, so an appended transition can
// target them. The root is not in the map and cannot be a target.
void ModelLoader::ResolveTargets() {
    for (const auto& pending : pendingTargets_) {
        auto& transition = model_.transitions[pending.transition];
        for (const auto& id : SplitOnBlanks(pending.targets)) {
            auto found = model_.stateById.find(id);
            if (found == model_.stateById.end()) {
                Fail(pending.node, "unknown target '" + id + "'");
            }
            transition.targets.push_back(found->second);
        }
        if (transition.targets.empty()) {
            Fail(pending.node, "the target attribute is empty; leave it out for a targetless transition");
        }
        const StateNode& source = model_.states[transition.source];
        // Recognises an initial transition by its being the one its source state points to. Such a
        // transition must lead into its own state, at any depth and not just to a direct child.
        if (source.initialTransition == pending.transition) {
            for (StateIndex target : transition.targets) {
                if (!model_.IsDescendant(target, transition.source)) {
                    Fail(pending.node, "the initial state '" + model_.states[target].id + "' is not inside '" +
                                           source.id + "'");
                }
            }
        }
        CheckCanBeActiveTogether(transition, pending.node);
    }
    pendingTargets_.clear();
}

// Tests every pair of targets. Two states can be active together if they are the same, if one
// contains the other, or if their closest common ancestor is parallel. Say parallel p has regions
// r1 with a1 and a2, and r2 with b1. For "a1 b1" the search climbs from r1 to p and passes; for
// "a1 a2" it stops at r1, which is compound, and fails.
void ModelLoader::CheckCanBeActiveTogether(const TransitionNode& transition, pugi::xml_node node) const {
    const auto& targets = transition.targets;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        for (std::size_t j = i + 1; j < targets.size(); ++j) {
            StateIndex a = targets[i];
            StateIndex b = targets[j];
            if (a == b || model_.IsDescendant(a, b) || model_.IsDescendant(b, a)) {
                continue;
            }
            StateIndex common = model_.states[a].parent;
            // Ends at the root at the latest, since every target descends from it. Two targets in
            // different top-level states stop there and are refused, as the root is not parallel.
            while (!model_.IsDescendant(b, common)) {
                common = model_.states[common].parent;
            }
            if (model_.states[common].kind != StateKind::parallel) {
                Fail(node, "the targets '" + model_.states[a].id + "' and '" + model_.states[b].id +
                               "' cannot be active at the same time");
            }
        }
    }
}

std::vector<pugi::xml_node> ModelLoader::ChildElements(pugi::xml_node node) const {
    std::vector<pugi::xml_node> elements;
    for (pugi::xml_node child : node.children()) {
        // With its default options pugixml drops comments and whitespace-only text, so indentation
        // does not end up here. The check covers the children up front, before the caller handles
        // the first of them.
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            Fail(node, "unexpected text '" + std::string(child.value()) + "'");
        }
        if (child.type() == pugi::node_element) {
            elements.push_back(child);
        }
    }
    return elements;
}

// Finds the innermost declaration of the element's prefix by walking outwards, starting at the
// element itself. For my:beep it looks for xmlns:my, and the first match decides. This is more
// than a yes or no test: an undeclared prefix throws.
bool ModelLoader::IsScxmlElement(pugi::xml_node node) const {
    std::string_view prefix = PrefixOf(node.name());
    std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (pugi::xml_node scope = node; scope; scope = scope.parent()) {
        if (auto attribute = scope.attribute(declaration.c_str())) {
            return attribute.value() == scxmlNamespace;
        }
    }
    if (!prefix.empty()) {
        Fail(node, "the namespace prefix '" + std::string(prefix) + "' is not declared");
    }
    return true;  // no default namespace declared: plain SCXML
}

std::string ModelLoader::LocalName(pugi::xml_node node) const {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

void ModelLoader::CheckAttributes(pugi::xml_node node, std::initializer_list<std::string_view> allowed) const {
    for (pugi::xml_attribute attribute : node.attributes()) {
        std::string_view name = attribute.name();
        // Names are compared in full, prefix included, so an attribute from a foreign namespace is
        // refused too.
        if (!IsNamespaceDeclaration(name) && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            Fail(node, "unsupported attribute '" + std::string(name) + "'");
        }
    }
}

// An attribute that is present but empty is reported as missing as well, because pugixml returns
// an empty string in both cases.
std::string ModelLoader::RequiredAttribute(pugi::xml_node node, const char* name) const {
    std::string value = node.attribute(name).value();
    if (value.empty()) {
        Fail(node, "the attribute '" + std::string(name) + "' is missing");
    }
    return value;
}

namespace {

// The latest registration of an id wins, so that a later registration can override an earlier one.
template <typename Wanted, typename Item>
Wanted* FindLast(const std::list<Item*>& items, const std::string& id, bool& foundOtherKind) {
    Wanted* found = nullptr;
    foundOtherKind = false;
    for (Item* item : items) {
        if (item->getId() == id) {
            auto* wanted = dynamic_cast<Wanted*>(item);
            // A match of the wrong kind does not displace an earlier one of the right kind. An
            // action and a guard may therefore share an id, and each lookup finds its own.
            found = wanted ? wanted : found;
            foundOtherKind = foundOtherKind || !wanted;
        }
    }
    return found;
}

}  // namespace

Executable* ModelLoader::FindExecutable(pugi::xml_node node, const std::string& id) const {
    return FindCallback<Executable>(node, id, "action", "a guard, not an action");
}

Condition* ModelLoader::FindCondition(pugi::xml_node node, const std::string& id) const {
    return FindCallback<Condition>(node, id, "guard", "an action, not a guard");
}

template <typename Wanted>
Wanted* ModelLoader::FindCallback(pugi::xml_node node, const std::string& id, const std::string& kind,
                                  const std::string& otherKind) const {
    bool isOtherKind = false;
    auto* found = FindLast<Wanted>(actions_, id, isOtherKind);
    if (!found) {
        // The other kind matters only when nothing suitable was found; it then gives a more
        // helpful message than "unknown".
        Fail(node, isOtherKind ? "'" + id + "' is " + otherKind : "unknown " + kind + " '" + id + "'");
    }
    return found;
}

Activity* ModelLoader::FindActivity(pugi::xml_node node, const std::string& id) const {
    // The list holds only activities, so there is no other kind to report.
    bool unused = false;
    auto* activity = FindLast<Activity>(activities_, id, unused);
    if (!activity) {
        Fail(node, "unknown activity '" + id + "'");
    }
    return activity;
}

// Always throws; the callers rely on this and carry on without a return. The nearest ancestor with
// an id is named, giving for instance "lamp.xml:12: <transition> in state 'on': unknown target
// 'off'".
void ModelLoader::Fail(pugi::xml_node node, const std::string& problem) const {
    std::string where = documentName_ + ":" + std::to_string(LineOf(node.offset_debug())) + ": <" + node.name() + ">";
    if (auto id = node.attribute("id")) {
        where += " '" + std::string(id.value()) + "'";
    }
    for (pugi::xml_node ancestor = node.parent(); ancestor; ancestor = ancestor.parent()) {
        if (auto id = ancestor.attribute("id")) {
            where += " in state '" + std::string(id.value()) + "'";
            break;
        }
    }
    throw LoadError(where + ": " + problem);
}

int ModelLoader::LineOf(std::ptrdiff_t offset) const {
    if (offset < 0) {
        return 0;
    }
    // Limits the offset to the length of the text, so the count cannot run past its end.
    auto end = text_.begin() + std::min<std::ptrdiff_t>(offset, static_cast<std::ptrdiff_t>(text_.size()));
    return 1 + static_cast<int>(std::count(text_.begin(), end, '\n'));
}

}  // namespace chartkit::detail
