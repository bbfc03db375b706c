// The futex wait and wake that a requester sleeps on until its reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Sleeps while *word is `expected`, until `deadline` at the latest; a wake
// that was meant for an earlier user of the word may end it early.
void futex_wait_until(std::atomic<uint32_t> *word, uint32_t expected, std::chrono::steady_clock::time_point deadline);
// Wakes one thread that sleeps on *word.
void futex_wake_one(std::atomic<uint32_t> *word);
