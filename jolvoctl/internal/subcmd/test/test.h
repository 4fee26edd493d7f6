/*
 * Holds the request counters shown by the `test` command and declares their text printer; the
 * values stay 0 until a reply is copied in.
 */
#pragma once

#include <cstdint>

#include "jolvoctl/pkg/common/record.h"

#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl::test {

struct TestResult {
  int32_t TotalGpuSubCnt = 0;
  int32_t InflightGpuSubCnt = 0;
  int32_t TotalCpuSubCnt = 0;
  int32_t InflightCpuSubCnt = 0;
};
JOLVO_JSON_RECORD(TestResult, TotalGpuSubCnt, InflightGpuSubCnt, TotalCpuSubCnt, InflightCpuSubCnt)

void PrintTestResult(Command& cmd, const TestResult& result);

}  // namespace jolvoctl::test
