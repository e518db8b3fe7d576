// Build-time generator: turns asset files into a C++ source with one byte array each,
// so the executable serves the page and the logo from memory.
//
// Usage: parvel_embed OUTPUT.cpp SOURCE_ROOT NAME...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp SOURCE_ROOT NAME...\n", argv[0]);
        return 1;
    }
    std::ostringstream out;
    out << "// Generated at build time from the assets folder. Do not edit.\n"
           "#include \"service/embedded.h\"\n\nnamespace {\n";
    std::vector<std::string> names;
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        std::ifstream in(std::string(argv[2]) + "/" + name, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", name.c_str());
            return 1;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out << "const unsigned char asset" << names.size() << "[] = {";
        for (size_t j = 0; j < bytes.size(); ++j) {
            if (j % 24 == 0)
                out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(bytes[j])) << ",";
        }
        // A trailing zero keeps the array non-empty; it is not part of the file.
        out << "0};\nconstexpr std::size_t asset" << names.size() << "Size = " << bytes.size() << ";\n";
        names.push_back(name);
    }
    out << "} // namespace\n\nnamespace parvel::service {\n\n"
           "std::optional<std::string_view> embeddedFile(std::string_view name) {\n";
    for (size_t i = 0; i < names.size(); ++i) {
        out << "    if (name == \"" << names[i] << "\")\n        return std::string_view(reinterpret_cast<const char *>(asset"
            << i << "), asset" << i << "Size);\n";
    }
    out << "    return std::nullopt;\n}\n\n} // namespace parvel::service\n";

    // Rewrite only when the content changed, so unchanged assets cause no rebuild.
    const std::string text = out.str();
    {
        std::ifstream old(argv[1], std::ios::binary);
        if (old) {
            const std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
            if (prev == text)
                return 0;
        }
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
