/*
 * Lays out the run's figures as aligned text. printTable first decides whether the wss columns are
 * needed, then turns each row into strings through cell and quotient, and hands titles and lines
 * to printColumns, which measures and pads them. A missing figure becomes "-" before the layout
 * sees it. Titles and cells are matched by position alone, so a column added to one must be added
 * to the other at the same place.
 */
#include "bench/loadgen/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace loadgen {

std::string formatNumber(double v, int decimals) {
    char raw[64];
    // The sign is taken off here and put back below, so that the grouping counts digits only:
    // -1234.5 with 1 decimal becomes "-1,234.5".
    std::snprintf(raw, sizeof raw, "%.*f", decimals, std::fabs(v));
    std::string digits(raw);
    const auto dot = digits.find('.');
    const std::size_t wholeLen = dot == std::string::npos ? digits.size() : dot;
    std::string out = v < 0 ? "-" : "";
    for (std::size_t i = 0; i < wholeLen; ++i) {
        // For "1234567" commas go in before the digits at index 1 and 4, where 6 and 3 digits
        // remain. The test on i keeps "123456" from starting with one.
        if (i > 0 && (wholeLen - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    // Adds the point and the decimals; without decimals wholeLen is the whole length and this adds
    // nothing.
    out.append(digits, wholeLen);
    return out;
}

namespace {

std::string cell(const std::optional<double>& v, int decimals) {
    return v ? formatNumber(*v, decimals) : "-";
}

std::string quotient(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b || *b == 0) return "-";
    const double q = *a / *b;
    // Small ratios keep three decimals, larger ones one: 0.8234 prints as "0.823" and 12.34 as
    // "12.3".
    return formatNumber(q, q < 10 ? 3 : 1);
}

}  // namespace

void printColumns(std::ostream& out, const std::vector<std::string>& titles,
                  const std::vector<std::vector<std::string>>& cells) {
    std::vector<std::size_t> width(titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) width[i] = titles[i].size();
    for (const auto& line : cells) {
        // A line may have fewer cells than there are titles, but not more, because width has one
        // entry per title.
        for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    const auto print = [&](const std::vector<std::string>& line) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Every title and cell has been measured by now, so the unsigned subtraction cannot
            // wrap.
            const std::string pad(width[i] - line[i].size(), ' ');
            // Text columns to the left, numbers to the right.
            text += i < 2 ? line[i] + pad : pad + line[i];
            if (i + 1 < line.size()) text += "  ";
        }
        out << text << '\n';
    };
    print(titles);
    // Two blanks stand between columns: widths 8, 6 and 6 give a rule of 4 + 20 = 24. At least one
    // title is needed, as the subtraction is unsigned.
    std::size_t total = 2 * (titles.size() - 1);
    for (const std::size_t w : width) total += w;
    out << std::string(total, '-') << '\n';
    for (const auto& line : cells) print(line);
}

void printTable(std::ostream& out, const TableHeader& header, const std::vector<Row>& rows) {
    // The wss columns only when some figure has a wss value: a run without that route reads as
    // it always did.
    bool withTls = false;
    for (const Row& r : rows) withTls = withTls || r.tls.has_value();
    std::vector<std::string> titles =
        withTls ? std::vector<std::string>{"workload",       "figure",    "bridge ws", "bridge wss",
                                           "direct ceiling", "ws/direct", "wss/ws"}
                : std::vector<std::string>{"workload", "figure", "bridge", "direct ceiling",
                                           "bridge/direct"};
    std::vector<std::vector<std::string>> cells;
    for (const Row& r : rows) {
        // The order of the cells from here on must follow that of the titles chosen above.
        std::vector<std::string> line = {r.workload, r.figure, cell(r.bridge, r.decimals)};
        if (withTls) line.push_back(cell(r.tls, r.decimals));
        line.push_back(cell(r.direct, r.decimals));
        line.push_back(r.ratio ? quotient(r.bridge, r.direct) : "-");
        if (withTls) line.push_back(r.ratio ? quotient(r.tls, r.bridge) : "-");
        cells.push_back(std::move(line));
    }
    out << "nproc: " << header.nproc << "   loadgen threads: " << header.threads << "   "
        << header.counts << '\n';
    for (const std::string& note : header.notes) out << note << '\n';
    if (rows.empty()) return;
    printColumns(out, titles, cells);
    if (withTls) {
        out << "ws/direct: for a rate, the share of the ceiling reached; for a latency, how many "
               "times the ceiling's\n"
               "wss/ws: wss's figure over ws's; for a latency, CPU or memory per unit, how many "
               "times what plain costs\n";
    } else {
        out << "bridge/direct: for a rate, the share of the ceiling reached; for a latency, how "
               "many times the ceiling's\n";
    }
}

}  // namespace loadgen
