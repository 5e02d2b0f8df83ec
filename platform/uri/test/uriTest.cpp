/*
 * Tests network::uri through its public accessors. One table lists texts with the parts they must
 * split into, a second lists texts that must be refused together with the offset of the error, and
 * a last test checks that copies are independent. The expected offsets are those uriparser
 * reports, so they pin down its behaviour as well as the class's own.
 */
#include "network/uri.hpp"

#include <gtest/gtest.h>

namespace {

// One row of the table. An empty string means an absent part, because the accessors return an
// empty view for it.
struct Components {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
};

class GoodUri : public testing::TestWithParam<Components> {};

TEST_P(GoodUri, SplitsIntoItsComponents) {
    const Components& expected = GetParam();
    network::uri parsed(expected.text);
    EXPECT_EQ(parsed.string(), expected.text);
    EXPECT_EQ(parsed.scheme(), expected.scheme);
    EXPECT_EQ(parsed.host(), expected.host);
    EXPECT_EQ(parsed.port(), expected.port);
    EXPECT_EQ(parsed.path(), expected.path);
    EXPECT_EQ(parsed.query(), expected.query);
    EXPECT_EQ(parsed.fragment(), expected.fragment);
}

// Test names may hold only letters, digits and underscores, so rows are named by index, not by
// their text; a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodUri,
    testing::Values(Components{"kvt.rr://127.0.0.1:5000/comp/StdCmds", "kvt.rr", "127.0.0.1", "5000", "/comp/StdCmds", "", ""},
                    Components{"kvt.ps://host:7/", "kvt.ps", "host", "7", "/", "", ""},
                    Components{"kvt.rr://host", "kvt.rr", "host", "", "", "", ""},
                    Components{"http://user:pw@[::1]:80/a?q=1#frag", "http", "::1", "80", "/a", "q=1", "frag"},
                    Components{"file:///tmp/model.scxml", "file", "", "", "/tmp/model.scxml", "", ""},
                    Components{"mailto:someone@example.org", "mailto", "", "", "someone@example.org", "", ""},
                    Components{"relative/path", "", "", "", "relative/path", "", ""},
                    Components{"a+b-c.d://h/", "a+b-c.d", "h", "", "/", "", ""}),
    [](const testing::TestParamInfo<Components>& info) { return "Case" + std::to_string(info.index); });

TEST(BadUri, RaisesASyntaxErrorNamingTheOffset) {
    struct Case {
        std::string text;
        std::size_t position;
    };
    // The offset is where parsing fails, which can lie after the character that looks wrong: in
    // "h:x/" the "x" at 11 could still belong to user info, so the error is at the slash, 12.
    const Case cases[] = {
        {"", 0},
        {"kvt.rr://host:50 00/", 16},
        {"kvt.rr://host/a b", 15},
        {"kvt rr://host/", 3},
        {"kvt.rr://[::1/", 13},
        {"http://host/%zz", 13},
        {"kvt.rr://h:x/", 12},
        {std::string("kvt.rr://host/a\0b", 17), 15},
    };
    for (const Case& c : cases) {
        try {
            network::uri parsed(c.text);
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const network::uri_syntax_error& error) {
            EXPECT_EQ(error.position(), c.position) << c.text;
            EXPECT_NE(std::string(error.what()).find("Invalid URI"), std::string::npos);
        }
    }
}

TEST(Uri, CopiesKeepTheirOwnComponents) {
    network::uri original("kvt.ps://h:1/topic");
    network::uri copy = original;
    // The new text puts the path at offset 11 with length 2, where the old one had 12 and 6, so a
    // copy sharing text or ranges with the original would give a wrong path.
    original = network::uri("other://x:2/y");
    EXPECT_EQ(copy.host(), "h");
    EXPECT_EQ(copy.path(), "/topic");
    EXPECT_EQ(original.path(), "/y");
}

}  // namespace
