/*
 * Checks that the parser accepts the short IQL statement FROM docs.
 */
#include <gtest/gtest.h>
#include "query/iql.h"
TEST(Smoke, X) { EXPECT_TRUE(quelm::query::parse_iql_statement("FROM docs").has_value()); }
