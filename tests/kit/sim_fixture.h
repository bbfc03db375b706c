// upnpd-sim as a process of the test (so it can be stopped, paused and
// started anew) and the library started beside it.
#pragma once

#include "devkit_process.h"
#include "json.h"
#include "upnpapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kit_test {

using Clock = std::chrono::steady_clock;
using mirqtools::json::Value;

// The simulator's JSON lines of one device.
inline std::vector<Value> events_of(const std::string &log, const std::string &device) {
    std::vector<Value> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Lines that are not JSON objects are skipped, so other output in the log does no harm.
        auto v = mirqtools::json::parse(line);
        if (!v || !v->is_object()) continue;
        const Value *d = v->find("device");
        if (d && d->is_string() && d->as_string() == device) out.push_back(*v);
    }
    return out;
}

inline std::string kind_of(const Value &event) {
    // A missing or non-string member gives an empty string, which callers cannot tell from one
    // that is really empty.
    const Value *k = event.find("kind");
    return k && k->is_string() ? k->as_string() : "";
}

inline std::string member(const Value &event, const char *name) {
    const Value *m = event.find(name);
    return m && m->is_string() ? m->as_string() : "";
}

class SimTest : public ::testing::Test {
protected:
    static constexpr const char *kApp = "kit-test";

    void SetUp() override {
        // The simulator comes up before the library, and TearDown goes the other way round, so the
        // library stops while its daemon is still there.
        start_sim();
        ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    }
    void TearDown() override {
        UpnpapiDeinit();
        sim_.reset();
    }
    void start_sim() {
        // The new process is made before the assignment destroys an old one; call stop_sim() first
        // to start anew.
        sim_ = std::make_unique<devkit_test::Simulator>(std::vector<std::string>{"--json"});
        ASSERT_TRUE(sim_->ready()) << sim_->log();
    }
    // Valid only while a simulator is held: after stop_sim() the pointer is null until
    // start_sim().
    devkit_test::Simulator &sim() { return *sim_; }
    void stop_sim() {
        sim_->stop();
        sim_.reset();
    }

private:
    std::unique_ptr<devkit_test::Simulator> sim_;
};

}  // namespace kit_test
