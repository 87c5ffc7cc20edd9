// The logging functions: level thresholds, prefixes, the line end every line ends with, and the
// last Error line of each thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "common/log.h"

namespace orlith {
namespace {

// Runs write at the given level and returns what it printed to stdout. The level is put back
// afterwards, so one test's threshold does not carry over into the next. write runs on the calling
// thread, so the last Error line it leaves can still be read there once this returns.
std::string logged(int32_t level, const std::function<void()>& write) {
    const int32_t saved = current_log_level();
    set_log_level(level);
    testing::internal::CaptureStdout();
    write();
    // Text still held in the stdio buffer would be absent from the captured string without this
    // flush.
    std::fflush(stdout);
    set_log_level(saved);
    return testing::internal::GetCapturedStdout();
}

// A line end is added only where the text lacks one: "INT32: 5\n" keeps its single one and "ends
// twice\n\n" keeps both. The prefix comes once per message, so the second line of "two\nlines" has
// none.
TEST(Log, EveryLineEndsWithALineEndAndKeepsItsText) {
    const std::string long_text(3000, 'x');  // past the formatting buffer on the stack
    struct row {
        std::function<void()> write;
        std::string expected;
    };
    const row rows[] = {
        {[] { log_error("aes decode failed"); }, "VEXA Error: \taes decode failed\n"},
        {[] { log_info("INT32: %d\n", 5); }, "VEXA Info: \tINT32: 5\n"},
        {[] { log_error("%s %s", "sdk_new_cc", "KeyError: 'x'"); },
         "VEXA Error: \tsdk_new_cc KeyError: 'x'\n"},
        {[] { log_warn("two\nlines"); }, "VEXA Warn: \ttwo\nlines\n"},
        {[] { log_warn("ends twice\n\n"); }, "VEXA Warn: \tends twice\n\n"},
        {[] { log_debug("%s", ""); }, "VEXA Debug: \t\n"},
        {[] { log_plain("%s", ""); }, ""},  // nothing logged, no empty line
        {[] { log_plain("caught %s", "boom"); }, "caught boom\n"},
        {[&] { log_info("%s", long_text.c_str()); }, "VEXA Info: \t" + long_text + "\n"},
        {[&] { log_info("%s\n", long_text.c_str()); }, "VEXA Info: \t" + long_text + "\n"},
        // Two messages without line ends are two lines, not one.
        {[] {
             log_error("ft_new failed");
             log_error("dylink_ft load failed");
         },
         "VEXA Error: \tft_new failed\nVEXA Error: \tdylink_ft load failed\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        // Level 16 lets all the kinds of line used in the table through.
        EXPECT_EQ(logged(16, r.write), r.expected);
    }
}

TEST(Log, LevelsDecideWhatPrints) {
    const auto all = [] {
        log_debug("d");
        log_info("i");
        log_warn("w");
        log_error("e");
        log_plain("p");
    };
    EXPECT_EQ(logged(16, all),
              "VEXA Debug: \td\nVEXA Info: \ti\nVEXA Warn: \tw\nVEXA Error: \te\np\n");
    EXPECT_EQ(logged(8, all), "VEXA Info: \ti\nVEXA Warn: \tw\nVEXA Error: \te\np\n");
    // Going from 8 to 2 drops Info and Warn together.
    EXPECT_EQ(logged(2, all), "VEXA Error: \te\np\n");
    // Plain lines have no severity but still need a level of at least 0: they print here and stop
    // at -1.
    EXPECT_EQ(logged(0, all), "p\n");
    EXPECT_EQ(logged(-1, all), "");
}

// The kept text is the formatted message without its prefix and without one final line end. It is
// stored even at level -1, where nothing is printed.
TEST(Log, EachThreadKeepsItsLastErrorLineAlsoWhenHeldBack) {
    logged(2, [] { log_error("%s bad handle %d\n", "sdk_process_cc", 7); });
    EXPECT_EQ(last_error_of_this_thread(), "sdk_process_cc bad handle 7");
    logged(-1, [] {
        log_warn("not an error");
        log_error("silent\nsecond line");  // only the last line end goes
    });
    EXPECT_EQ(last_error_of_this_thread(), "silent\nsecond line");
    std::string other = "unset";
    // The join makes the write to other complete before it is compared, and the "unset" start
    // value shows that the thread really assigned an empty string.
    std::thread([&] { other = last_error_of_this_thread(); }).join();
    EXPECT_EQ(other, "");
}

TEST(Log, AHostCallKeepsEveryErrorLineOfItsOwnInOrder) {
    logged(2, [] {
        error_report_scope call;
        log_error("%s stage %d failed , %s\n", "C_onnx_resource::OnProcess", 0, "Fail: shapes");
        error_report_scope inner;  // a call made inside the call belongs to it
        log_error("step failed");
    });
    EXPECT_EQ(last_error_of_this_thread(),
              "C_onnx_resource::OnProcess stage 0 failed , Fail: shapes\nstep failed");
    // Opening a scope does not clear the kept text by itself, so a call that logs no Error leaves
    // the earlier call's two lines readable.
    logged(2, [] {
        error_report_scope succeeded;
        log_warn("not an error");
    });
    EXPECT_EQ(last_error_of_this_thread(),
              "C_onnx_resource::OnProcess stage 0 failed , Fail: shapes\nstep failed");
    // The first Error line in a new outermost scope replaces what the earlier call left, and later
    // ones in that scope are appended.
    logged(2, [] {
        error_report_scope next;
        log_error("sdk_process_cc bad handle 9\n");
    });
    EXPECT_EQ(last_error_of_this_thread(), "sdk_process_cc bad handle 9");
    // Outside any host call each line stands alone.
    logged(2, [] { log_error("alone"); });
    EXPECT_EQ(last_error_of_this_thread(), "alone");
}

}  // namespace
}  // namespace orlith
