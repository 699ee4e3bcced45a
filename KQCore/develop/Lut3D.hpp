#pragma once
// Looks as 3D LUTs read from .cube files, and the user's LUT library: the
// process-wide cache, the folders offered to the user and the import.
#include "develop/H265Settings.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

class Lut3D {
public:
    // Bounds on user files: the largest edge length and the longest line read.
    static constexpr int maxSize = 256;
    static constexpr size_t maxLineBytes = size_t(1) << 20;

    // Reads and parses a .cube file, uncached. Throws KQError: notFound or io
    // for the file, invalid for its content (naming the file and the line).
    explicit Lut3D(std::filesystem::path url);
    // Parses .cube text read elsewhere; url names it in errors.
    Lut3D(std::filesystem::path url, std::string_view text);

    const std::filesystem::path& url() const { return url_; }
    int size() const { return size_; }
    // size³ RGB triples in file order: red varies fastest, then green, then blue.
    const std::vector<float>& data() const { return data_; }
    std::string name() const;  // file name without its extension

    // The shared LUT of a file. Loaded once per process and reloaded when the
    // file on disk has changed since; failures are thrown and not kept.
    static std::shared_ptr<const Lut3D> load(const std::filesystem::path& url);

    // The .cube files offered to the user: the search folders in order, each
    // sorted by name, a name seen in an earlier folder hiding later ones, and
    // the official N-Log to Rec.709 LUTs first.
    static std::vector<std::filesystem::path> available();
    static bool isNikonOfficial(const std::filesystem::path& url);
    // The develop space a LUT expects, guessed from its file name.
    static OutputColorSpace guessInput(const std::filesystem::path& url);
    // Copies the valid .cube files among urls into userFolder (a file of the same
    // name there is replaced only once the copy is complete and valid). Returns
    // how many are now in the library; never throws.
    static int importFiles(const std::vector<std::filesystem::path>& urls);

    // "LUTs" in the support folder, created when missing.
    static std::filesystem::path userFolder();
    // userFolder, then "3DLUT" and "LUTs" beside the executable, then the same two
    // in the installed data folder.
    static std::vector<std::filesystem::path> searchFolders();

private:
    Lut3D(std::filesystem::path url, int size, std::vector<float> data);

    std::filesystem::path url_;
    int size_ = 0;
    std::vector<float> data_;
};

} // namespace kq
