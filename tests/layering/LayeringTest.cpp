// The floor plan of src/: every folder uses only folders on floors below its own, never one above
// it or beside it on the same floor. Checked on the source text, so it needs none of the libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// The same table stands in the README's Layout section. Folders of coming work have their
// floors already. Folders on one floor are independent of each other.
// clang-format off
const std::map<std::string, int> floors = {
    {"base", 1}, {"formats", 1},
    {"config", 2}, {"texts", 2},
    {"log", 3}, {"commands", 3},
    {"link", 4},
    {"measure", 5}, {"headfs", 5},
    {"engine", 6}, {"diagnostics", 6},
    {"server", 7},
    {"shell", 8}, {"relay", 8},
    {"app", 9},
    {"gui", 10},
};
// clang-format on

std::optional<int> floorOf(const std::string& folder) {
    // Returns nothing for a folder missing from the table; callers treat that as a refusal, not as
    // some lowest floor.
    const auto found = floors.find(folder);
    if (found == floors.end()) return std::nullopt;
    return found->second;
}

// Labels a folder for messages, e.g. "server (floor 7)" or "tools (no floor)".
std::string describe(const std::string& folder) {
    const std::optional<int> floor = floorOf(folder);
    return folder + (floor ? " (floor " + std::to_string(*floor) + ")" : " (no floor)");
}

// Why `user` may not use `used`; empty when it may.
std::string refusal(const std::string& user, const std::string& used) {
    // A folder may use itself. This is checked first, so even a folder without a floor passes its
    // own includes.
    if (used == user) return {};
    const std::optional<int> own = floorOf(user);
    const std::optional<int> other = floorOf(used);
    // An unknown folder on either side is refused without a reason suffix, since there are no
    // floors to compare.
    if (!own || !other) return describe(user) + " may not use " + describe(used);
    // Only a strictly lower floor passes: link (4) may use commands (3), while base and formats,
    // both on floor 1, end in ": same floor".
    if (*other < *own) return {};
    return describe(user) + " may not use " + describe(used) +
           (*other == *own ? ": same floor" : ": floor above");
}

// The folder-qualified includes of one file's text that break the plan for a file of `folder`.
// Quoted includes must name a folder of src/; angle includes only count when they do.
std::vector<std::string> includeViolations(const std::string& folder, const std::string& text) {
    // Captures the opening delimiter and the path. The ^ anchor skips commented-out includes such
    // as "// #include ...", and spaces are allowed around the '#', as in "  #  include".
    static const std::regex include(R"re(^\s*#\s*include\s*(["<])([^">]*)[">])re");
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    // Lines are numbered from 1 so each message starts with its line, e.g. "3:
    // server/TformServer.h: ...".
    for (int number = 1; std::getline(lines, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, include)) continue;
        const bool quoted = match[1] == "\"";
        const std::string path = match[2];
        const std::string where = std::to_string(number) + ": " + path + ": ";
        // Any ".." in the path is reported whatever the delimiter, since climbing out could reach
        // another folder without naming it first.
        if (path.find("..") != std::string::npos) {
            found.push_back(where + "reaches out of its folder");
            continue;
        }
        const std::size_t slash = path.find('/');
        if (slash == std::string::npos) continue; // beside the including file
        const std::string used = path.substr(0, slash);
        // Angle includes whose first part is no src/ folder, such as <gtest/gtest.h>, are skipped.
        // A quoted one like "tools/Thing.h" is still judged and refused for having no floor.
        if (!quoted && !floorOf(used)) continue;
        if (const std::string why = refusal(folder, used); !why.empty())
            found.push_back(where + why);
    }
    return found;
}

// The FOLDERS a folder's CMakeLists.txt links, from its tarn_folder_library() call.
std::vector<std::string> linkedFolders(const std::string& cmakeText) {
    // Takes the first call's arguments up to the first closing parenthesis, across line breaks,
    // since [^)] also matches newlines.
    static const std::regex call(R"re(tarn_folder_library\s*\(([^)]*)\))re");
    std::smatch match;
    if (!std::regex_search(cmakeText, match, call)) return {};
    // Arguments are split on whitespace. The library's own name and its SOURCES and LIBRARIES
    // lists are passed over; only words after FOLDERS, up to the next SOURCES or LIBRARIES, are
    // kept.
    std::istringstream words(match[1].str());
    std::vector<std::string> folders;
    bool inFolders = false;
    for (std::string word; words >> word;) {
        if (word == "SOURCES" || word == "LIBRARIES")
            inFolders = false;
        else if (word == "FOLDERS")
            inFolders = true;
        else if (inFolders)
            folders.push_back(word);
    }
    return folders;
}

std::string readFile(const fs::path& path) {
    // Reads the whole file as bytes, with no newline translation, into one string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// TARN_SOURCE_DIR has to be defined by the build for this file to compile. Every folder check
// starts from its src/ subfolder.
const fs::path sourceRoot = fs::path(TARN_SOURCE_DIR) / "src";

// Only the direct subfolders of src/ are listed; files lying directly in src/ are left to the
// include test.
std::vector<fs::path> sourceFolders() {
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(sourceRoot))
        if (entry.is_directory()) folders.push_back(entry.path());
    return folders;
}

// Puts each message on its own line, indented by two spaces, for the failure output.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += "  " + line + "\n";
    return text;
}

// Each case is one line of text in a file of the given folder; allowed means includeViolations
// reports nothing for it.
TEST(LayeringRules, IncludesAreJudgedByFloor) {
    const struct {
        const char* folder;
        const char* line;
        bool allowed;
    } cases[] = {
        {"link", "#include \"link/Framing.h\"", true},
        {"link", "#include \"commands/TarnCommand.h\"", true},
        {"link", "  #  include \"base/Clock.h\"", true},
        {"link", "#include \"engine/Pipeline.h\"", false},    // above
        {"link", "#include \"server/TformServer.h\"", false}, // above
        {"base", "#include \"formats/HexForm.h\"", false},    // beside
        {"measure", "#include \"headfs/Fat.h\"", false},      // beside
        {"link", "#include \"tools/Thing.h\"", false},        // no floor
        {"link", "#include \"../server/TformServer.h\"", false},
        {"link", "#include <server/TformServer.h>", false},
        {"link", "#include <QObject>", true},
        {"link", "#include <gtest/gtest.h>", true},
        {"link", "#include \"Local.h\"", true},
        {"link", "// #include \"server/TformServer.h\"", true},
        {"gui", "#include \"app/TformMain.h\"", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(includeViolations(c.folder, c.line).empty(), c.allowed)
            << c.folder << ": " << c.line;
    // The include sits on the third line, so the message begins with "3:" and ends with the
    // floor-above reason.
    EXPECT_EQ(includeViolations("link", "\n\n#include \"server/TformServer.h\"\n").front(),
              "3: server/TformServer.h: link (floor 4) may not use server (floor 7): floor above");
}

TEST(LayeringRules, LinkedFoldersAreReadFromTheLibraryCall) {
    EXPECT_EQ(linkedFolders("# x\ntarn_folder_library(engine\n    SOURCES\n        A.cpp\n"
                            "    FOLDERS base link\n    LIBRARIES Qt6::Core)\n"),
              (std::vector<std::string>{"base", "link"}));
    // With no FOLDERS keyword nothing is collected, so a library that links no folder yields an
    // empty list.
    EXPECT_TRUE(linkedFolders("tarn_folder_library(base SOURCES A.cpp)").empty());
}

// A folder in src/ without a row in floors would have every include of it from another folder
// refused. This test names the missing row directly.
TEST(Layering, EveryFolderOfSrcHasAFloor) {
    for (const fs::path& folder : sourceFolders())
        EXPECT_TRUE(floorOf(folder.filename().string()))
            << folder.filename() << " is missing from the floor table";
}

TEST(Layering, NoFileIncludesAFolderAboveOrBesideItsOwn) {
    std::vector<std::string> violations;
    int files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sourceRoot)) {
        const std::string extension = entry.path().extension().string();
        // Only .h and .cpp files are read; other extensions and entries that are not regular files
        // are skipped.
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        const fs::path relative = fs::relative(entry.path(), sourceRoot);
        // An empty path, or one with a single part, means the file lies in src/ itself and has no
        // folder whose floor could judge it.
        if (relative.begin() == relative.end() || std::next(relative.begin()) == relative.end()) {
            violations.push_back(relative.string() + ": belongs to no folder");
            continue;
        }
        ++files;
        // The first part of the relative path is the folder that owns the file, however deep below
        // it the file sits.
        for (const std::string& violation :
             includeViolations(relative.begin()->string(), readFile(entry.path())))
            violations.push_back("src/" + relative.string() + ":" + violation);
    }
    // Guards against a wrong TARN_SOURCE_DIR: an empty tree would otherwise pass with no
    // violations.
    EXPECT_GT(files, 0) << "no sources under " << sourceRoot;
    EXPECT_TRUE(violations.empty()) << joined(violations);
}

TEST(Layering, EveryLibraryLinksOnlyLowerFolders) {
    std::vector<std::string> violations;
    for (const fs::path& folder : sourceFolders()) {
        const fs::path cmake = folder / "CMakeLists.txt";
        // A folder without a CMakeLists.txt links nothing and is skipped.
        if (!fs::exists(cmake)) continue;
        const std::string name = folder.filename().string();
        // refusal accepts a folder using itself, so a library listing its own name under FOLDERS
        // is caught by the second condition and reported as linking itself.
        for (const std::string& linked : linkedFolders(readFile(cmake)))
            if (const std::string why = refusal(name, linked); !why.empty() || linked == name)
                violations.push_back("src/" + name + "/CMakeLists.txt: " +
                                     (why.empty() ? name + " links itself" : why));
    }
    EXPECT_TRUE(violations.empty()) << joined(violations);
}
} // namespace
