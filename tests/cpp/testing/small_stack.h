// Runs a function on a thread of its own with a small stack (1 MiB by default), where a walk or
// a teardown that recurses once per level of a deep structure overflows whatever the process's
// own stack limit is, and a test of such a structure needs far fewer levels to show it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace quelm::testing {

template <class Fn>
void on_small_stack(Fn fn, size_t stack_bytes = size_t{1} << 20) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  const auto trampoline = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

}  // namespace quelm::testing
