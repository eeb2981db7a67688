/*
 * Checks that log events are kept only while a ScopedLogCapture lives, and that their fields read
 * back as text.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace quelm::log_test {
namespace {

TEST(LogTest, DroppedWithoutSinkCapturedWithOne) {
  log_warn("test", "before capture");
  {
    ScopedLogCapture capture;
    log_warn("core::config", "ignoring bad value", {{"var", "QUELMDB_X"}, {"value", 42}, {"ok", false}});
    const auto events = capture.find("ignoring bad value");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Warn);
    EXPECT_EQ(events[0].target, "core::config");
    EXPECT_EQ(*events[0].field("var"), "QUELMDB_X");
    EXPECT_EQ(*events[0].field("value"), "42");
    EXPECT_EQ(*events[0].field("ok"), "false");
    // The earlier event was dropped, not held for a later sink.
    EXPECT_TRUE(capture.find("before capture").empty());
  }
  // Leaving the block removed the sink.
  EXPECT_FALSE(log_enabled());
}

}  // namespace
}  // namespace quelm::log_test
