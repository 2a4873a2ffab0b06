/*
 * Reads a batch input file, CSV or JSON Lines, into rows of named fields, each remembering its
 * line and the column where each field stood. planBatch then checks each row against the model
 * catalog and expands it into priced TaskSpecs. The calls go in this order: guessFormat picks the
 * parser, parseCSV or parseJSONLines yields rows and problems, and planBatch turns the rows into
 * specs. A problem carries a 1-based line and column, where 0 means none, and
 * InputProblem::message turns it into text that names the file.
 */
#include "queue/batchinput.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "base/jsonio.h"

namespace lumora::queue {

namespace {

// The eleven accepted field names. fieldName maps any ASCII casing, such as "SAVEDIR", onto the
// spelling listed here.
constexpr std::array<const char*, 11> kFields = {"prompt", "model", "kind",  "ratio", "resolution", "duration",
                                                 "count",  "refs",  "group", "label", "saveDir"};

// The canonical name of a field, matched ignoring ASCII case; "" when unknown.
std::string fieldName(std::string_view name) {
    // Comparing lengths first skips most names cheaply. Case folding covers ASCII only, since
    // tolower gets each byte as an unsigned char.
    for (const char* f : kFields) {
        std::string_view want(f);
        if (want.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < want.size() && same; ++i) {
            same =
                std::tolower(static_cast<unsigned char>(want[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return f;
    }
    return {};
}

// Only spaces and tabs are stripped; CR and other whitespace stay.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

std::string_view withoutBOM(std::string_view text) {
    // Drops a UTF-8 byte order mark (EF BB BF), which spreadsheet programs often write at the
    // start of a CSV.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        text.remove_prefix(3);
    }
    return text;
}

// The first line (1-based) that is not valid UTF-8; 0 when all are.
int firstBadLine(std::string_view text) {
    // The loop runs while start <= size, so the empty piece after a final newline is checked as a
    // line too. It is valid, and start then passes size and ends the loop.
    int line = 1;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (!validUTF8(text.substr(start, end - start))) return line;
        start = end + 1;
        ++line;
    }
    return 0;
}

// Characters (code points) before byte `at`, plus one: the column a person counts.
int columnOf(std::string_view line, size_t at) {
    int col = 1;
    // Counts only bytes that do not begin with the bits 10, that is, the first byte of each
    // character. Example: in "中a", byte 3 is column 2.
    for (size_t i = 0; i < at && i < line.size(); ++i) col += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    return col;
}

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : "、") + s;
    return out;
}

}  // namespace

std::string InputProblem::message(const std::string& file) const {
    // A problem with no line applies to the whole file. The column appears only when it is known.
    if (line <= 0) return file + "：" + text;
    std::string where = file + " 第 " + std::to_string(line) + " 行";
    if (column > 0) where += "第 " + std::to_string(column) + " 列";
    return where + "：" + text;
}

const CatalogModel* BatchCatalog::find(const std::string& key, const std::string& kind) const {
    // A model is matched by key and kind together, so one key may name both an image model and a
    // video model.
    for (const CatalogModel& m : models) {
        if (m.key == key && m.kind == kind) return &m;
    }
    return nullptr;
}

// Without a price for the resolution there is no price at all. A duration adds its surcharge only
// when it is listed: a resolution price of 10 plus a surcharge of 5 gives 15, and a duration that
// is not listed adds nothing.
std::optional<double> BatchCatalog::unitPrice(const TaskSpec& s) const {
    const CatalogModel* m = find(s.model, s.kind);
    if (!m) return std::nullopt;
    auto p = m->prices.find(s.resolution);
    if (p == m->prices.end()) return std::nullopt;
    double price = p->second;
    if (!s.duration.empty()) {
        auto d = m->durationPrices.find(s.duration);
        if (d != m->durationPrices.end()) price += d->second;
    }
    return price;
}

InputFormat guessFormat(const std::string& fileName, std::string_view text) {
    // Compares the file name's tail, lowercased, with a lowercase suffix, so "Jobs.CSV" counts as
    // CSV.
    auto endsWith = [&](std::string_view suffix) {
        if (fileName.size() < suffix.size()) return false;
        for (size_t i = 0; i < suffix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(fileName[fileName.size() - suffix.size() + i])) != suffix[i]) {
                return false;
            }
        }
        return true;
    };
    if (endsWith(".jsonl") || endsWith(".ndjson")) return InputFormat::JSONLines;
    if (endsWith(".csv")) return InputFormat::CSV;
    // With no known extension, the first non-blank character decides: '{' means JSON Lines,
    // anything else CSV. Empty or blank text is treated as CSV.
    for (char c : withoutBOM(text)) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{' ? InputFormat::JSONLines : InputFormat::CSV;
    }
    return InputFormat::CSV;
}

ParsedInput parseCSV(std::string_view text) {
    ParsedInput out;
    text = withoutBOM(text);
    // Bad UTF-8 anywhere stops the CSV parse at once, with that line as the only problem.
    if (int bad = firstBadLine(text)) {
        out.problems.push_back({bad, 0, "不是 UTF-8 文字（请把表格另存为 UTF-8 的 CSV）"});
        return out;
    }
    // records: fields with their 1-based numbers, and the line each record starts on
    struct Record {
        int line = 0;
        std::vector<std::string> fields;
    };
    std::vector<Record> records;
    // This counter also advances on newlines inside quoted cells, so rec.line is the line where a
    // record starts.
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        Record rec;
        rec.line = line;
        bool endOfRecord = false;
        while (!endOfRecord) {
            std::string field;
            if (i < text.size() && text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    if (text[i] == '"') {
                        // Inside quotes, a doubled quote "" stands for one literal quote.
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    if (text[i] == '\n') ++line;
                    // A CR inside a quoted cell is dropped, so a CRLF line break within the cell
                    // is kept as LF.
                    if (text[i] != '\r') field += text[i];
                    ++i;
                }
                // An unclosed quote swallows the rest of the file, so parsing stops there with no
                // rows. The column is the number of the cell being read.
                if (!closed) {
                    out.problems.push_back(
                        {rec.line, static_cast<int>(rec.fields.size()) + 1, "引号没有配对，这一格一直到文件末尾"});
                    return out;
                }
                // anything up to the next separator after the closing quote is kept as it stands
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') field += text[i++];
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') field += text[i++];
            }
            // Empty fields are kept, so "a,,b" gives three fields and a trailing comma adds an
            // empty last one.
            rec.fields.push_back(field);
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            // A record ends at CRLF, at LF, or at a CR on its own, though a CR on its own does not
            // advance the line count.
            if (i < text.size() && text[i] == '\r') ++i;
            if (i < text.size() && text[i] == '\n') {
                ++i;
                ++line;
            }
            endOfRecord = true;
        }
        records.push_back(std::move(rec));
    }
    // This is only reached when the text is empty after the BOM; even a lone "\n" makes one record
    // with one empty field.
    if (records.empty()) {
        out.problems.push_back({0, 0, "文件是空的，第一行应是列名（至少要有 prompt）"});
        return out;
    }

    // The header's names decide which field each cell feeds. An unknown name is reported, and an
    // empty name is kept as "" so its column is ignored. For a repeated name, the first column
    // wins and later ones are reported and ignored.
    const Record& header = records.front();
    std::vector<std::string> names;
    bool hasPrompt = false;
    for (size_t c = 0; c < header.fields.size(); ++c) {
        const std::string raw = trim(header.fields[c]);
        std::string name = fieldName(raw);
        if (name.empty() && !raw.empty()) {
            out.problems.push_back({header.line, static_cast<int>(c) + 1,
                                    "不认识的列名「" + raw +
                                        "」（可用：prompt、model、kind、ratio、resolution、duration、count、refs、"
                                        "group、label、saveDir）"});
        } else if (!name.empty() && std::find(names.begin(), names.end(), name) != names.end()) {
            out.problems.push_back({header.line, static_cast<int>(c) + 1, "列名「" + raw + "」重复了"});
            name.clear();
        }
        hasPrompt = hasPrompt || name == "prompt";
        names.push_back(name);
    }
    // A missing prompt column is reported, but rows are still collected so that their problems
    // show up too.
    if (!hasPrompt) out.problems.push_back({header.line, 0, "第一行的列名里没有 prompt"});

    for (size_t r = 1; r < records.size(); ++r) {
        const Record& rec = records[r];
        // A record whose cells are all blank, such as ",,,", counts as a blank line.
        if (std::all_of(rec.fields.begin(), rec.fields.end(), [](const std::string& f) { return trim(f).empty(); })) {
            continue;  // a blank line
        }
        BatchRow row;
        row.line = rec.line;
        bool bad = false;
        for (size_t c = 0; c < rec.fields.size(); ++c) {
            // A row with more cells than the header is reported and dropped. A row with fewer
            // cells just lacks the missing fields.
            if (c >= names.size()) {
                out.problems.push_back({rec.line, static_cast<int>(c) + 1, "这一行比列名多出了一格"});
                bad = true;
                break;
            }
            if (names[c].empty()) continue;
            // The column is recorded even for an empty cell, but only non-empty trimmed values
            // become fields, so field() in planBatch falls back to its default for them.
            row.columns[names[c]] = static_cast<int>(c) + 1;
            std::string value = trim(rec.fields[c]);
            if (!value.empty()) row.fields[names[c]] = std::move(value);
        }
        if (!bad) out.rows.push_back(std::move(row));
    }
    return out;
}

ParsedInput parseJSONLines(std::string_view text) {
    ParsedInput out;
    text = withoutBOM(text);
    // Every line is counted, blank ones included, so the numbers match what an editor shows.
    int line = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(start, end - start);
        start = end + 1;
        ++line;
        // Handles CRLF files by removing the CR before parsing.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (trim(l).empty()) continue;
        if (!validUTF8(l)) {
            out.problems.push_back({line, 0, "不是 UTF-8 文字"});
            continue;
        }
        // Each line is parsed on its own. Valid JSON that is not an object, such as an array or a
        // number, is rejected.
        Result<json> parsed = parseJSON(l);
        if (!parsed.ok() || !parsed.value.is_object()) {
            out.problems.push_back({line, 1, "这一行不是一个 JSON 对象"});
            continue;
        }
        BatchRow row;
        row.line = line;
        const size_t before = out.problems.size();
        for (const auto& [key, value] : parsed.value.items()) {
            // The column is the first place where the key appears in quotes in the raw line; it is
            // 0 when it cannot be found that way.
            size_t at = l.find("\"" + key + "\"");
            const int column = at == std::string_view::npos ? 0 : columnOf(l, at);
            const std::string name = fieldName(key);
            if (name.empty()) {
                out.problems.push_back({line, column, "不认识的字段「" + key + "」"});
                continue;
            }
            std::string got;
            // Unknown keys are reported before this check, so {"foo": null} is still a problem,
            // while a known key set to null is treated as absent.
            if (value.is_null()) continue;
            if (value.is_string()) {
                got = trim(value.get<std::string>());
            } else if (name == "count" && value.is_number()) {
                got = value.dump();
            } else if (name == "refs" && value.is_array() &&
                       std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); })) {
                for (const json& v : value) got += (got.empty() ? "" : "|") + v.get<std::string>();
            } else {
                // Any other type, such as a boolean or an object, is rejected for this field.
                out.problems.push_back({line, column, "字段「" + key + "」应是文字"});
                continue;
            }
            // Values that are empty after trimming count as absent, so no column is recorded for
            // them either.
            if (got.empty()) continue;
            row.fields[name] = std::move(got);
            row.columns[name] = column;
        }
        if (out.problems.size() == before) out.rows.push_back(std::move(row));  // a bad row is not checked further
    }
    // Only JSON Lines reports a file without tasks here; the CSV parser leaves that case to its
    // caller.
    if (out.rows.empty() && out.problems.empty()) out.problems.push_back({0, 0, "文件里没有任务"});
    return out;
}

// Each row's fields fall back to the defaults from the command line. problem() files a problem at
// the row's line, in the column of the field concerned, or 0 when the field was not given. All
// problems of a row are gathered before deciding whether it yields any specs.
BatchPlan planBatch(const std::vector<BatchRow>& rows, const BatchDefaults& defaults, const BatchCatalog& catalog,
                    const std::string& baseDir, const std::function<bool(const std::string&)>& exists) {
    BatchPlan plan;
    for (const BatchRow& row : rows) {
        auto field = [&](const char* name, const std::string& fallback) {
            auto it = row.fields.find(name);
            return it == row.fields.end() ? fallback : it->second;
        };
        auto col = [&](const char* name) {
            auto it = row.columns.find(name);
            return it == row.columns.end() ? 0 : it->second;
        };
        const size_t before = plan.problems.size();
        auto problem = [&](const char* name, std::string text) {
            plan.problems.push_back({row.line, col(name), std::move(text)});
        };

        TaskSpec s;
        s.prompt = field("prompt", "");
        // An empty prompt is reported, but checking goes on so the row reports all its problems
        // together.
        if (s.prompt.empty()) problem("prompt", "提示词不能为空");
        // An invalid kind ends this row's checks at once, because the model lookup and every
        // capability check depend on the kind.
        s.kind = field("kind", defaults.kind.empty() ? "image" : defaults.kind);
        if (s.kind != "image" && s.kind != "video") {
            problem("kind", "类型「" + s.kind + "」不对，只能是 image 或 video");
            continue;
        }
        s.model = field("model", defaults.model);
        const CatalogModel* m = nullptr;
        // The model comes from the row, or else from --model.
        if (s.model.empty()) {
            problem("model", "没有指定模型（加一列 model，或用 --model）");
        } else if (!(m = catalog.find(s.model, s.kind))) {
            problem("model",
                    std::string("没有这个") + (s.kind == "video" ? "视频" : "图片") + "模型「" + s.model + "」");
        }
        // The capability checks run only once the model is known.
        if (m) {
            const ModelCaps& caps = m->caps;
            s.ratio = field("ratio", defaults.ratio);
            // A missing ratio takes the model's first listed ratio. fitRatio rewrites the given
            // ratio into the model's notation, and the result must appear in the model's list.
            if (s.ratio.empty() && !caps.ratios.empty()) s.ratio = caps.ratios.front();
            if (!s.ratio.empty() && !caps.ratios.empty()) {
                const std::string fitted = fitRatio(caps, s.ratio);  // in the model's own notation
                if (std::find(caps.ratios.begin(), caps.ratios.end(), fitted) == caps.ratios.end()) {
                    problem("ratio",
                            "模型「" + s.model + "」没有比例「" + s.ratio + "」（可选：" + join(caps.ratios) + "）");
                } else {
                    s.ratio = fitted;
                }
            }
            s.resolution = field("resolution", defaults.resolution);
            // A missing resolution takes the first one listed. A resolution is checked only when
            // the model lists any.
            if (s.resolution.empty() && !caps.resolutions.empty()) s.resolution = caps.resolutions.front();
            if (!s.resolution.empty() && !caps.resolutions.empty() &&
                std::find(caps.resolutions.begin(), caps.resolutions.end(), s.resolution) == caps.resolutions.end()) {
                problem("resolution", "模型「" + s.model + "」没有分辨率「" + s.resolution + "」（可选：" +
                                          join(caps.resolutions) + "）");
            }
            // Only videos take a duration; a duration given for an image is a problem.
            if (s.kind == "video") {
                s.duration = field("duration", defaults.duration);
                if (s.duration.empty() && !caps.durations.empty()) s.duration = caps.durations.front();
                if (!s.duration.empty() && !caps.durations.empty() &&
                    std::find(caps.durations.begin(), caps.durations.end(), s.duration) == caps.durations.end()) {
                    problem("duration", "模型「" + s.model + "」没有时长「" + s.duration + "」（可选：" +
                                            join(caps.durations) + "）");
                }
            } else if (!field("duration", "").empty()) {
                problem("duration", "图片没有时长");
            }
        }

        int count = 1;
        // count defaults to 1 and must be an integer from 1 to 100.
        const std::string countText = field("count", "1");
        auto [end, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
        if (ec != std::errc() || end != countText.data() + countText.size() || count < 1 || count > 100) {
            problem("count", "数量「" + countText + "」要是 1 到 100 的整数");
            count = 0;
        }

        const std::string refs = field("refs", "");
        size_t from = 0;
        // refs is split on '|', each piece trimmed and empty pieces skipped. With baseDir "/in",
        // "a.png| |/x/b.png" gives "/in/a.png" and "/x/b.png". A path that does not exist is
        // reported but still counted in the checks below.
        while (from <= refs.size() && !refs.empty()) {
            size_t bar = refs.find('|', from);
            if (bar == std::string::npos) bar = refs.size();
            std::string path = trim(std::string_view(refs).substr(from, bar - from));
            from = bar + 1;
            if (path.empty()) continue;
            if (path.front() != '/' && !baseDir.empty()) path = baseDir + "/" + path;
            if (!exists(path)) problem("refs", "参考图「" + path + "」不存在");
            s.refs.push_back(path);
        }
        if (m) {
            const int n = static_cast<int>(s.refs.size());
            // A negative limit is treated as 0, so such a model accepts no references.
            if (n > std::max(0, m->caps.maxReferenceImages)) {
                problem("refs", "模型「" + s.model + "」最多用 " +
                                    std::to_string(std::max(0, m->caps.maxReferenceImages)) + " 张参考图，这一行有 " +
                                    std::to_string(n) + " 张");
            } else if (m->caps.requiresReference && n == 0) {
                problem("refs", "模型「" + s.model + "」要有参考图");
            }
        }
        s.group = field("group", "");
        s.label = field("label", "");
        s.saveDir = field("saveDir", defaults.saveDir);
        // Any problem in this row means the row yields no specs at all.
        if (plan.problems.size() != before) continue;

        // The price is looked up once and added for each copy: a count of 3 at 10 credits adds 30.
        // Each copy without a price adds 1 to unpriced.
        s.cost = catalog.unitPrice(s);
        for (int k = 0; k < count; ++k) {
            plan.specs.push_back(s);
            if (s.cost)
                plan.credits += *s.cost;
            else
                ++plan.unpriced;
        }
    }
    return plan;
}

}  // namespace lumora::queue
