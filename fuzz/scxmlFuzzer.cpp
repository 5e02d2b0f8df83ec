// Loads arbitrary text as an SCXML chart that may name the action "a", the guard "g" and the
// activity "w": it either loads or is refused with a LoadError.
#include <cstdint>
#include <list>
#include <string>

#include <chartkit/interpreter.hpp>
#include <chartkit/loadError.hpp>

namespace {

struct Action : chartkit::Executable {
    Action() : Executable("a") {}
    void execute(chartkit::Context*) override {}
};

struct Guard : chartkit::Condition {
    Guard() : Condition("g") {}
    bool evaluate(chartkit::Context*) override { return true; }
};

struct Work : chartkit::Activity {
    Work() : Activity("w") {}
    void start(chartkit::Context*) override {}
    void stop(chartkit::Context*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Action action;
    static Guard guard;
    static Work work;
    static const std::list<chartkit::Action*> actions{&action, &guard};
    static const std::list<chartkit::Activity*> activities{&work};
    chartkit::Context context;
    chartkit::Interpreter interpreter(&context);
    try {
        interpreter.Load(std::string(reinterpret_cast<const char*>(data), size), "fuzz.scxml", actions, activities,
                         {});
    } catch (const chartkit::LoadError&) {
    }
    return 0;
}
