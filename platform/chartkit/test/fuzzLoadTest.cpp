#include <gtest/gtest.h>

#include <random>

#include "chartHarness.hpp"
#include "chartkit/loadError.hpp"

namespace chartkit::test {
namespace {

const std::string seedChart = Chart(R"(
  <state id="A" initial="A2"><onentry><x:a name="a"/></onentry>
    <state id="A1"/><state id="A2"><transition event="go error.*" cond="g" target="B" type="internal"/></state></state>
  <parallel id="B"><state id="B1"><initial><transition target="B12"><x:a name="a"/></transition></initial>
    <state id="B11"/><state id="B12"/><final id="B1F"/></state>
    <state id="B2"><invoke id="w"/></state></parallel>
  <final id="End"/>)");

// Breaks the document in the ways a hand-edited chart breaks: characters that matter to XML put
// in, characters dropped, pieces repeated.
std::string Mutated(std::string text, std::mt19937& random) {
    static const std::string significant = "<>/=\"' :ax\n&;";
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const std::size_t at = random() % text.size();
        switch (random() % 3) {
        case 0:
            text[at] = significant[random() % significant.size()];
            break;
        case 1:
            text.erase(at, 1 + random() % 8);
            break;
        default: {
            const std::string piece = text.substr(at, 1 + random() % 16);
            text.insert(at, piece);
        }
        }
    }
    return text;
}

// The entry point a fuzzer drives: a chart either loads or is refused with a LoadError.
void LoadAnything(const std::string& document) {
    ChartHarness harness(seedChart);
    try {
        harness.interpreter.Load(document, "fuzz.scxml", harness.actions_, harness.activities_, {});
    } catch (const LoadError&) {
    }
}

TEST(FuzzLoadTest, MutatedDocumentsLoadOrFailWithALoadError) {
    std::mt19937 random(20261213);
    for (int i = 0; i < 3000; ++i) {
        const std::string document = Mutated(seedChart, random);
        EXPECT_NO_THROW(LoadAnything(document)) << document;
    }
}

}  // namespace
}  // namespace chartkit::test
