// Stand-in for the two Windows ways of opening a URL in the default browser:
//   rundll32 url.dll,FileProtocolHandler URL
//   explorer URL
// It hands the URL to the desktop's opener (xdg-open) as one argument, never through a shell,
// and fails when there is no opener. Which form it answers is chosen by its own file name.

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

int fail(std::string_view self, const std::string &message) {
    std::fprintf(stderr, "%.*s (stand-in): %s\n", static_cast<int>(self.size()), self.data(), message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string_view self = argv[0];
    if (const auto slash = self.rfind('/'); slash != std::string_view::npos)
        self.remove_prefix(slash + 1);
    const std::vector<std::string_view> args(argv + 1, argv + argc);

    std::string url;
    if (self == "rundll32" && args.size() == 2 && args[0] == "url.dll,FileProtocolHandler")
        url = args[1];
    else if (self == "explorer" && args.size() == 1)
        url = args[0];
    else
        return fail(self, "unsupported invocation");
    if (url.empty() || url.front() == '-')
        return fail(self, "not a URL");

    char opener[] = "xdg-open";
    char *const child[] = {opener, url.data(), nullptr};
    ::execvp(opener, child);
    return fail(self, "no desktop opener (xdg-open) available");
}
