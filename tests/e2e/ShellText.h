#pragma once
// What the end-to-end tests that run programs through the shell share: a
// word quoted for the shell, and a file's bytes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace E2E {

// `word` as one word of a shell command, whatever it holds.
inline std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace E2E
