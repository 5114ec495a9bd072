#pragma once
// An ASCII reader plug-in (Proxima, Nordtag) through dlopen on a RecordingHost, the fixture
// of reader_test (device "Reader1", id 100, long timers at 1/20), with its readers on an
// AsciiBench.
#include <gtest/gtest.h>

#include <memory>

#include "ascii_bench.h"
#include "reader_device_fixture.h"

namespace ascii_test {

class AsciiDeviceTest : public reader_test::ReaderDeviceTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<AsciiBench> ascii;
};

}  // namespace ascii_test
