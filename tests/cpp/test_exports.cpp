// The exported layer: the shared library's dynamic symbol table holds exactly the
// routines declared in include/korvat.h, and no relocation of the library refers to one
// of them, so no internal call or function address goes through an exported symbol
// (which a library loaded earlier could otherwise replace).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Names of the routines the header declares: each declaration is a statement ending in
// ");" once comments and preprocessor lines are removed; struct declarations are skipped.
std::set<std::string> header_routines(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    text = std::regex_replace(text, std::regex(R"((^|\n)\s*#[^\n]*)"), "\n");
    std::set<std::string> names;
    const std::regex decl(R"(([A-Za-z_]\w*)\s*\([^;{}]*\)\s*;)");
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it)
        names.insert((*it)[1].str());
    return names;
}

// Standard output of a shell command, split into lines.
std::vector<std::string> command_lines(const std::string &cmd) {
    std::vector<std::string> lines;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buf[4096];
    std::string line;
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    pclose(pipe);
    return lines;
}

const std::string kLibrary = KORVAT_SHARED_LIBRARY;
const std::string kHeader = KORVAT_HEADER;

TEST(Exports, HeaderParsesToTheRoutineList) {
    const std::set<std::string> names = header_routines(kHeader);
    // a few routines of each part of the header, and nothing from its comments
    for (const char *name : {"R_init_Korvat", "getall", "ginv", "svd", "BesselK", "gig2pMS",
                             "updateolU", "EMstepGH", "weights", "llik", "posteriorFA", "gigFA"})
        EXPECT_EQ(names.count(name), 1u) << name;
    EXPECT_EQ(names.count("exp"), 0u);
    EXPECT_GT(names.size(), 80u);
}

TEST(Exports, DynamicSymbolTableIsExactlyTheHeader) {
    const std::set<std::string> header = header_routines(kHeader);
    std::set<std::string> exported;
    for (const std::string &line : command_lines("nm -D --defined-only '" + kLibrary + "'")) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) exported.insert(name);
    }
    ASSERT_FALSE(exported.empty()) << "nm found no symbols in " << kLibrary;
    for (const std::string &name : exported) EXPECT_EQ(header.count(name), 1u) << name;
    for (const std::string &name : header) EXPECT_EQ(exported.count(name), 1u) << name;
}

TEST(Exports, NoRelocationRefersToAnExportedRoutine) {
    const std::set<std::string> header = header_routines(kHeader);
    const std::vector<std::string> lines = command_lines("readelf -rW '" + kLibrary + "'");
    ASSERT_FALSE(lines.empty()) << "readelf printed nothing for " << kLibrary;
    const std::regex word(R"([A-Za-z_]\w*)");
    for (const std::string &line : lines)
        for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it)
            EXPECT_EQ(header.count(it->str()), 0u) << line;
}

}  // namespace
