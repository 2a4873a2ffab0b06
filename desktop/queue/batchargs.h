#pragma once
// The command line of a batch run and what its dry run prints:
//   lumora batch FILE [--data-dir DIR] [--concurrency N] [--model M] [--ratio R]
//                     [--resolution Q] [--out DIR] [--json] [--dry-run]
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "queue/batchinput.h"

namespace lumora::queue {

struct BatchArgs {
    std::string file;
    std::string dataDir;
    int concurrency = 0;  // 0: the setting's
    BatchDefaults defaults;
    bool json = false;
    bool dryRun = false;
};

// Exit statuses of a batch run.
inline constexpr int kBatchAllDone = 0;
inline constexpr int kBatchSomeFailed = 1;
inline constexpr int kBatchBadInput = 2;
inline constexpr int kBatchPausedForCredits = 3;
inline constexpr int kBatchInterrupted = 130;

// The arguments after "batch". "--name value" and "--name=value" both work.
Result<BatchArgs> parseBatchArgs(const std::vector<std::string>& args);

extern const char* const kBatchUsage;

// What a dry run prints: the tasks per model, the estimated credits and the balance beside them.
std::string planText(const BatchPlan& plan, std::optional<double> balance);

}  // namespace lumora::queue
