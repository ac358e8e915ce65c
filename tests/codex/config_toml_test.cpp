#include "codex/config_toml.hpp"

#include <gtest/gtest.h>

namespace ct = velnor::codex::config_toml;

namespace {

TEST(ManagedBaseUrl, AcceptsOnlyTheLoopbackProxyShape) {
    struct Case {
        std::string_view url;
        bool managed;
    };
    for (const Case& c : {Case{"http://127.0.0.1:18737/v1", true}, Case{"http://127.0.0.1:9/v1", true},
                          Case{"http://127.0.0.1:000/v1", true}, Case{"http://127.0.0.1:/v1", false},
                          Case{"http://localhost:18737/v1", false}, Case{"http://127.0.0.1:18737/v1/", false},
                          Case{" http://127.0.0.1:18737/v1", false}, Case{"http://127.0.0.1:18737/v1 ", false},
                          Case{"HTTP://127.0.0.1:18737/v1", false}, Case{"http://127.0.0.1:18a37/v1", false},
                          Case{"https://api.example.com/v1", false}, Case{"", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ct::is_managed_base_url(c.url), c.managed);
    }
}

TEST(MarkerConstants, HaveTheirByteLengths) {
    EXPECT_EQ(ct::MANAGED_COMMENT.size(), 62u);
    EXPECT_EQ(ct::LEGACY_BEGIN_MARKER.size(), 59u);
    EXPECT_EQ(ct::LEGACY_END_MARKER.size(), 34u);
}

TEST(StripBlock, RemovesOnlyTheFirstCompleteBlock) {
    const std::string begin(ct::LEGACY_BEGIN_MARKER), end(ct::LEGACY_END_MARKER);
    struct Case {
        std::string name, in, out;
    };
    for (const Case& c : {
             Case{"no block", "a = 1\n", "a = 1\n"},
             Case{"begin without end", "a = 1\n" + begin + "\nb = 2\n", "a = 1\n" + begin + "\nb = 2\n"},
             Case{"one block", "a = 1\n" + begin + "\nx = 1\n" + end + "\nb = 2\n", "a = 1\nb = 2\n"},
             Case{"two blocks", begin + "\n" + end + "\n" + begin + "\n" + end + "\n", begin + "\n" + end + "\n"},
             Case{"marker mid-line", "a = 1 " + begin + "\n" + end + "\nb = 2\n", "b = 2\n"},
             Case{"end at eof", "a = 1\n" + begin + "\n" + end, "a = 1\n"},
             Case{"crlf", "a = 1\r\n" + begin + "\r\n" + end + "\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n"},
             Case{"end before begin", end + "\n" + begin + "\n", end + "\n" + begin + "\n"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ct::strip_block(c.in), c.out);
    }
}

}  // namespace
