// The exported layer: the shared library's dynamic symbol table holds exactly the
// routines declared in include/korvat.h, and no relocation of the library refers to one
// of them, so no internal call or function address goes through an exported symbol
// (which a library loaded earlier could otherwise replace); no exception leaves a routine.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvat.h"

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

// Address space limited to what the process holds now plus 1 GiB, for the lifetime of the
// object: an allocation of several GiB then fails whatever memory the machine has.
class AddressSpaceLimit {
public:
    AddressSpaceLimit() {
        getrlimit(RLIMIT_AS, &saved_);
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        rlimit limited = saved_;
        limited.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
        if (saved_.rlim_max != RLIM_INFINITY && limited.rlim_cur > saved_.rlim_max)
            limited.rlim_cur = saved_.rlim_max;
        active_ = setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

// A scratch allocation that fails never leaves an exported routine as an exception: the
// outputs are NaN instead (labels -1).  p near 2^30 with n = 4 asks mahalanobis for
// 2 x 32 GiB of scratch; the GH routines at p = 2^16 ask for a 32 GiB pseudo-inverse.
// Each fails before it reads its inputs, so small stand-in buffers serve.
TEST(Boundary, ScratchThatCannotBeAllocatedGivesNaNOutputs) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#else
    const AddressSpaceLimit limit;
    ASSERT_TRUE(limit.active());
    const int big = (1 << 30) - 1;
    std::vector<double> x(16, 1.0), m(16, 0.0), M(16, 1.0), out(4, -1.0);
    mahalanobis(4, big, x.data(), m.data(), M.data(), out.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v));

    // GH density, E-step, log-likelihood and labels with p = 2^16, n = 2, G = 2
    const int n = 2, G = 2, p = 1 << 16;
    std::vector<double> xs(size_t(n) * p, 0.0), mu(size_t(G) * p, 0.0), alpha(size_t(G) * p, 0.0);
    std::vector<double> ol{1.0, 0.5, 1.0, 0.5}, pi{0.5, 0.5}, sigma(16, 1.0);
    const double *table[2] = {sigma.data(), sigma.data()};
    std::vector<double> dens(n, -1.0), W(size_t(n) * G, -1.0);
    std::vector<int> labels(n, 7);
    ddghypGH(xs.data(), mu.data(), alpha.data(), ol.data(), sigma.data(), dens.data(), n, p, 1);
    weightsGH(xs.data(), mu.data(), alpha.data(), ol.data(), table, n, G, p, 1, pi.data(), W.data());
    const double ll = llikGH(xs.data(), mu.data(), alpha.data(), ol.data(), table, n, p, G, pi.data());
    MAPGH(xs.data(), mu.data(), alpha.data(), ol.data(), table, n, G, p, 0, pi.data(), nullptr,
          labels.data());
    for (double v : dens) EXPECT_TRUE(std::isnan(v));
    for (double v : W) EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::isnan(ll));
    EXPECT_EQ(labels, std::vector<int>(n, -1));
#endif
}

}  // namespace
