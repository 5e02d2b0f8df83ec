// Reads SCXML documents into a Model, resolving every name they use.
#pragma once

#include <list>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "chartkit/action.hpp"
#include "chartkit/activity.hpp"
#include "model.hpp"

namespace chartkit::detail {

class ModelLoader {
public:
    ModelLoader(Model& model, const std::list<Action*>& actions, const std::list<Activity*>& activities);

    // Reads the first document: its top-level states become the root's children.
    // Throws LoadError; the model is then left as it was.
    void Load(const std::string& text, const std::string& documentName);

    // Adds the top-level states of a further document to the root, after the existing ones. A
    // top-level state whose id exists already extends that state with further transitions, entry
    // and exit actions and activities. Throws LoadError; the model is then left as it was.
    void Append(const std::string& text, const std::string& documentName);

private:
    struct PendingTargets {
        TransitionIndex transition;
        std::string targets;
        pugi::xml_node node;
    };

    struct ExtendedState {
        StateIndex state;
        std::size_t transitions;
        std::size_t onEntry;
        std::size_t onExit;
        std::size_t activities;
    };

    void Read(const std::string& text, const std::string& documentName, bool appending);
    void ReadDocument(pugi::xml_node scxml, bool appending);
    StateIndex ReadState(pugi::xml_node node, StateIndex parent);
    void ExtendState(pugi::xml_node node, StateIndex state);
    // Reads an <onentry>, <onexit>, <transition> or <invoke> of the state; false for other elements.
    bool ReadStateContent(pugi::xml_node child, const std::string& name, StateIndex state);
    void ReadInitialElement(pugi::xml_node node, StateIndex state);
    TransitionIndex ReadTransition(pugi::xml_node node, StateIndex source);
    void ReadInvoke(pugi::xml_node node, StateIndex state);
    Block ReadActions(pugi::xml_node node);
    void ResolveTargets();
    void CompleteInitialTransition(StateIndex state, pugi::xml_node node);
    void CheckCanBeActiveTogether(const TransitionNode& transition, pugi::xml_node node) const;

    // The child elements; text other than blanks is refused.
    std::vector<pugi::xml_node> ChildElements(pugi::xml_node node) const;
    bool IsScxmlElement(pugi::xml_node node) const;
    std::string LocalName(pugi::xml_node node) const;
    void CheckAttributes(pugi::xml_node node, std::initializer_list<std::string_view> allowed) const;
    std::string RequiredAttribute(pugi::xml_node node, const char* name) const;
    Executable* FindExecutable(pugi::xml_node node, const std::string& id) const;
    Condition* FindCondition(pugi::xml_node node, const std::string& id) const;
    // `otherKind` describes an id found with the wrong kind, e.g. "a guard, not an action".
    template <typename Wanted>
    Wanted* FindCallback(pugi::xml_node node, const std::string& id, const std::string& kind,
                         const std::string& otherKind) const;
    Activity* FindActivity(pugi::xml_node node, const std::string& id) const;
    [[noreturn]] void Fail(pugi::xml_node node, const std::string& problem) const;
    int LineOf(std::ptrdiff_t offset) const;

    Model& model_;
    const std::list<Action*>& actions_;
    const std::list<Activity*>& activities_;
    std::string documentName_;
    std::string text_;
    std::vector<PendingTargets> pendingTargets_;
    std::vector<ExtendedState> extendedStates_;  // sizes before this document, for rolling back
};

}  // namespace chartkit::detail
