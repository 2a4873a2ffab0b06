/*
 * Turns the arguments after "batch" into a BatchArgs and renders the plan a dry run prints.
 * parseBatchArgs walks the list once: a bare argument is the input file, a flag sets a boolean,
 * and a valued option takes its value after '=' or from the next argument. It fails on the first
 * problem it finds. planText counts the plan's tasks per kind and model and sets the estimated
 * credits beside the balance, if one is given.
 */
#include "queue/batchargs.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace lumora::queue {

const char* const kBatchUsage =
    "用法: lumora batch 文件.csv|文件.jsonl [--data-dir 文件夹] [--concurrency N] [--model 模型] [--ratio 比例]\n"
    "                   [--resolution 分辨率] [--out 文件夹] [--json] [--dry-run]\n"
    "  文件的列（或 JSON Lines 的键）: prompt（必填）, model, kind, ratio, resolution, duration, count, refs（用 | "
    "隔开）, group, label, saveDir\n"
    "  --dry-run 只检查并列出计划（任务数、预计积分），什么也不发送";

namespace {

// Whole numbers print without decimals, anything else with two: 12.0 gives "12", 12.5 gives
// "12.50". The 1e-9 tolerance absorbs rounding left over from summing prices.
std::string credits(double v) {
    if (std::fabs(v - std::round(v)) < 1e-9) return std::to_string(static_cast<long long>(std::llround(v)));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

Result<BatchArgs> parseBatchArgs(const std::vector<std::string>& args) {
    BatchArgs out;
    auto fail = [](std::string text) { return Result<BatchArgs>::fail(Error::of(std::move(text))); };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Anything not starting with "--" is the input file. A lone "--" takes the next argument
        // literally as the file, so a file whose name looks like an option can still be given.
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            if (arg == "--" && i + 1 < args.size()) arg = args[++i];
            // Only one input file is allowed; a second one fails and is named in the error.
            if (!out.file.empty()) return fail("只能给一个输入文件，多出来的是「" + arg + "」");
            if (arg.empty()) return fail("输入文件名是空的");
            out.file = arg;
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        // The split is at the first '=', so "--model=a=b" gives the value "a=b".
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        if (name == "--json" || name == "--dry-run") {
            if (inlineValue) return fail(name + " 后面不带值");
            (name == "--json" ? out.json : out.dryRun) = true;
            continue;
        }
        static const std::vector<std::string> valued = {"--data-dir", "--concurrency", "--model",
                                                        "--ratio",    "--resolution",  "--out"};
        if (std::find(valued.begin(), valued.end(), name) == valued.end()) return fail("不认识的选项「" + name + "」");
        if (!inlineValue) {
            if (i + 1 >= args.size()) return fail(name + " 后面要有一个值");
            value = args[++i];
        }
        // An empty value fails in both spellings, whether "--out=" or "--out" followed by "".
        if (value.empty()) return fail(name + " 的值是空的");
        if (name == "--data-dir") out.dataDir = value;
        if (name == "--model") out.defaults.model = value;
        if (name == "--ratio") out.defaults.ratio = value;
        if (name == "--resolution") out.defaults.resolution = value;
        if (name == "--out") out.defaults.saveDir = value;
        if (name == "--concurrency") {
            int n = 0;
            // The whole value must be digits: "8x" and "+5" fail, as do 0 and 51. When the option
            // is absent, concurrency keeps 0.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 50) {
                return fail("--concurrency 要是 1 到 50 的整数，不是「" + value + "」");
            }
            out.concurrency = n;
        }
    }
    if (out.file.empty()) return fail("缺少输入文件（CSV 或 JSON Lines）");
    return {std::move(out), {}};
}

std::string planText(const BatchPlan& plan, std::optional<double> balance) {
    std::map<std::string, int> perModel;
    // The key is "kind model", and the map keeps the keys sorted, so every image model is listed
    // before every video model.
    for (const TaskSpec& s : plan.specs) ++perModel[s.kind + " " + s.model];
    std::string out = "计划：" + std::to_string(plan.specs.size()) + " 个任务\n";
    for (const auto& [model, n] : perModel) out += "  " + model + "：" + std::to_string(n) + " 个\n";
    out += "预计积分：" + credits(plan.credits);
    if (plan.unpriced > 0) out += "（另有 " + std::to_string(plan.unpriced) + " 个任务的价格未知）";
    out += "\n";
    if (balance) {
        out += "当前余额：" + credits(*balance);
        // Tasks with no known price are left out of plan.credits, so this comparison covers only
        // the priced ones.
        if (*balance < plan.credits) out += "，不够这一批，跑到余额用完时这一批会暂停";
        out += "\n";
    }
    out += "这是预演，什么也没有发送。\n";
    return out;
}

}  // namespace lumora::queue
