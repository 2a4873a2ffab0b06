#pragma once
// The input of `lumora batch`: a CSV file (UTF-8, with or without a BOM, a header row naming the
// fields) or JSON Lines (one object per line) of recipes, each row checked against the models
// before anything is sent, and the plan a dry run prints. Pure: the file's text, the models and
// the existence of reference files are handed in.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue.h"

namespace lumora::queue {

// One model as the batch sees it.
struct CatalogModel {
    std::string key, kind;  // kind "image" or "video"
    ModelCaps caps;
    std::map<std::string, double> prices;          // per resolution
    std::map<std::string, double> durationPrices;  // added per duration (videos)
};

struct BatchCatalog {
    std::vector<CatalogModel> models;
    const CatalogModel* find(const std::string& key, const std::string& kind) const;
    // The price of one result; none when the model or resolution is unpriced.
    std::optional<double> unitPrice(const TaskSpec& s) const;
};

// Defaults from the command line for fields a row leaves out.
struct BatchDefaults {
    std::string model, kind = "image", ratio, resolution, duration, saveDir;
};

// One row of the input, with where each of its fields stood.
struct BatchRow {
    int line = 0;  // 1-based line of the row's start
    std::map<std::string, std::string> fields;
    std::map<std::string, int> columns;  // field -> 1-based column (CSV: the field's number)
};

// A problem with the input: "<file> 第 <line> 行第 <column> 列：<text>" (line and column 0 when
// they do not apply).
struct InputProblem {
    int line = 0, column = 0;
    std::string text;
    std::string message(const std::string& file) const;
};

struct ParsedInput {
    std::vector<BatchRow> rows;
    std::vector<InputProblem> problems;
};

enum class InputFormat { CSV, JSONLines };
// JSON Lines by the name (.jsonl, .ndjson) or by a first non-blank character "{"; else CSV.
InputFormat guessFormat(const std::string& fileName, std::string_view text);

// Field names the input may use: prompt (required), model, kind, ratio, resolution, duration,
// count, refs ("|" between paths), group, label, saveDir. Names match ignoring ASCII case.
ParsedInput parseCSV(std::string_view text);
ParsedInput parseJSONLines(std::string_view text);

struct BatchPlan {
    std::vector<TaskSpec> specs;  // in the order of the rows, a row's count as copies
    std::vector<InputProblem> problems;
    double credits = 0;  // estimated credits of the priced tasks
    int unpriced = 0;    // tasks whose price is not known
};

// Checks every row and makes the tasks. `exists` tells whether a reference file is there; relative
// reference paths are taken from `baseDir` (the input file's folder).
BatchPlan planBatch(const std::vector<BatchRow>& rows, const BatchDefaults& defaults, const BatchCatalog& catalog,
                    const std::string& baseDir, const std::function<bool(const std::string&)>& exists);

}  // namespace lumora::queue
