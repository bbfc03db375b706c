// The fixture of the tests that drive the registry directly: a registry of
// the test's own name, every device destroyed at the end, and the check that
// the test leaves no allocator block and no descriptor behind.
#pragma once

#include "library_fixture.h"
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace upnpapi_test {

class RegistryTest : public ::testing::Test {
protected:
    explicit RegistryTest(const char *app_name) : app_name_(app_name) {}

    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_EQ(registry_init(app_name_, nullptr), RegistryStatus::Done);
        start_output_ = testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        for (UpnpapiDevice *d; (d = registry_first_device());) registry_destroy_device(d);
        registry_exit();
        leaks_.expect_clean();
    }

    // What the registry's start printed.
    const std::string &start_output() const { return start_output_; }

private:
    const char *app_name_;
    std::string start_output_;
    LeakCheck leaks_;
};

}  // namespace upnpapi_test
