// The database read from disk: the category directories and their two
// files, read in large blocks through the line reader.
#include "urlbl_load.h"
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// The longest line of a "urls" file whose parts can both be in bounds.
constexpr size_t URL_LINE_MAX = URLBL_URL_DOMAIN_MAX + URLBL_URL_PREFIX_MAX;

// Reads one file of a category when it opens; the lines skipped.
size_t file_read(const std::string& path, UrlblFileFeed::Kind kind, UrlblCategoryBuilder& builder) {
    // Not blocking: a FIFO in a category's place must not stop the start-up.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    UrlblFileFeed feed(kind, builder);
    std::unique_ptr<char[]> block(new char[1 << 16]);
    for (;;) {
        ssize_t got = read(file.get(), block.get(), 1 << 16);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // a read error ends the file where it stands
        feed.feed(block.get(), size_t(got));
    }
    return feed.finish();
}

// The size of a regular file, 0 for anything else.
size_t file_size(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? size_t(status.st_size) : 0;
}

bool is_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

UrlblFileFeed::UrlblFileFeed(Kind kind, UrlblCategoryBuilder& builder)
    : kind(kind),
      builder(builder),
      reader(kind == DOMAINS ? URLBL_DOMAIN_LINE_MAX : URL_LINE_MAX),
      on_line([this](std::string_view text) { line(text); }) {}

void UrlblFileFeed::feed(const char* data, size_t size) { reader.feed(data, size, on_line); }

size_t UrlblFileFeed::finish() {
    reader.finish(on_line);
    return reader.skipped() + refused;
}

void UrlblFileFeed::line(std::string_view text) {
    // An empty domain is a suffix of no host: an empty line lists nothing.
    if (kind == DOMAINS) {
        if (!text.empty() && !builder.domain_add(text)) refused++;
        return;
    }
    UrlblUrlLine url;
    if (!urlbl_url_line_split(text, url)) {
        refused++;
        return;
    }
    if (!url.domain.empty() && !builder.url_add(url.domain, url.prefix)) refused++;
}

UrlblLoadResult urlbl_database_read(const std::string& directory, UrlblDatabase& database) {
    UrlblLoadResult result;
    std::unique_ptr<DIR, DirClose> dir(opendir(directory.c_str()));
    if (!dir) return result;
    result.opened = true;
    while (const dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = directory + "/" + name;
        if (path.size() > URLBL_ENTRY_PATH_MAX || !is_directory(path)) continue;
        result.categories++;
        UrlblCategoryBuilder builder;
        // Both files' lines go into one text: room for them at once.
        builder.reserve_more(file_size(path + "/domains") + file_size(path + "/urls"));
        result.skipped += file_read(path + "/domains", UrlblFileFeed::DOMAINS, builder);
        result.skipped += file_read(path + "/urls", UrlblFileFeed::URLS, builder);
        database[name] = builder.build();
    }
    return result;
}
