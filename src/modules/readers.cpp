// The readers behind modules/readers.h: everything that calls poppler or
// libzip. Built into its own library, opened on first use.
#include "modules/readers.h"
#include "modules/docx_xml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <zip.h>

namespace app {

namespace {

// ---- DOCX ----------------------------------------------------------------------

struct ZipCloser {
    // The archive is only read, so it is discarded: zip_discard frees it without trying to write
    // anything back, and it has no failure to report.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// The entry's inflated bytes, counted against the cap.
struct EntryStream {
    // The entry is borrowed, not closed here: docx_text keeps its owner alive until the parser is
    // done.
    zip_file_t* file = nullptr;
    uint64_t total = 0;
    uint64_t cap = 0;

    Result<size_t> read(char* buffer, size_t len) {
        zip_int64_t n = zip_fread(file, buffer, static_cast<zip_uint64_t>(len));
        if (n < 0) return err(zip_file_strerror(file));
        total += static_cast<uint64_t>(n);
        // Counts the bytes really inflated, whatever size the archive declares. Exactly the cap
        // still passes: with a cap of 10, reads of 6 and 4 succeed, while reads of 6 and 6 fail at
        // 12.
        if (total > cap) return err(fmt::format("word/document.xml inflates to more than {} bytes", cap));
        return static_cast<size_t>(n);
    }
};

void silence_poppler(const std::string&, void*) {}

Result<std::string> docx_text(std::string_view bytes, uint64_t max_xml_bytes) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    // The 0 tells libzip not to free the buffer. It is not copied either, so the caller's bytes
    // must stay in place until the archive is gone.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
    if (!src) {
        std::string text = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return err(text);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &zerr));
    if (!archive) {
        std::string text = zip_error_strerror(&zerr);
        // A failed open leaves the source with the caller, so it is freed here; after a successful
        // open the archive owns it and it must not be freed again.
        zip_source_free(src);
        zip_error_fini(&zerr);
        return err(text);
    }
    zip_error_fini(&zerr);

    zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
    if (index < 0) return err(zip_strerror(archive.get()));
    // Declared after the archive so that it is destroyed first: the entry is closed before the
    // archive it reads from is discarded.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) return err(zip_strerror(archive.get()));

    EntryStream stream{entry.get(), 0, max_xml_bytes};
    return docx_body_text([&](char* buffer, size_t len) { return stream.read(buffer, len); });
}

Result<std::string> pdf_text(std::string_view bytes) {
    // The error function is global to poppler, so a static initialiser sets it once, before the
    // first document is loaded.
    static const bool quiet = [] {
        poppler::set_debug_error_function(silence_poppler, nullptr);
        return true;
    }();
    (void)quiet;
    // poppler takes the length as an int; a larger size would not survive the cast below.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return err("the PDF is too large");
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return err("the PDF could not be opened (damaged or not a PDF)");
    if (doc->is_locked()) return err("the PDF is password-protected");
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that cannot be created is left out, and the rest of the document is still read.
        if (!page) continue;
        // An empty rectangle asks for the text of the whole page.
        poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        // Separates pages, but only once there is text: pages "", "a", "", "b" give "a", two
        // newlines, "b".
        if (!out.empty()) out += '\n';
        out.append(utf8.begin(), utf8.end());
    }
    return out;
}

// ---- ZIP archives --------------------------------------------------------------

class LibzipMember final : public ZipMemberReader {
public:
    // Takes over the open file and closes it on destruction. Reads go through the archive, which
    // must still be open.
    explicit LibzipMember(zip_file_t* file) : file_(file) {}
    ~LibzipMember() override { zip_fclose(file_); }
    Result<size_t> read(char* buffer, size_t size) override {
        zip_int64_t n = zip_fread(file_, buffer, size);
        if (n < 0) return err(zip_file_strerror(file_));
        return static_cast<size_t>(n);
    }

private:
    zip_file_t* file_;
};

class LibzipArchive final : public ZipArchive {
public:
    explicit LibzipArchive(zip_t* archive) : za_(archive) {}
    ~LibzipArchive() override { zip_discard(za_); }

    Result<uint64_t> member_count() override {
        const zip_int64_t count = zip_get_num_entries(za_, 0);
        if (count < 0) return err(zip_strerror(za_));
        return static_cast<uint64_t>(count);
    }

    Result<ZipEntry> member(uint64_t index) override {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name)
            return err(zip_strerror(za_));
        ZipEntry m;
        m.name = st.name;
        m.stored_or_deflated = (st.valid & ZIP_STAT_COMP_METHOD) &&
                               (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE);
        m.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        // 0 stands for an undeclared size as well as for an empty member.
        m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // Unix archives keep the file mode in the upper 16 bits. For 0xA1FF0000 the shift gives
        // 0xA1FF and the S_IFMT mask 0xA000, which is S_IFLNK.
        m.unix_symlink = zip_file_get_external_attributes(za_, index, 0, &opsys, &attributes) == 0 &&
                         opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
        return m;
    }

    Result<std::unique_ptr<ZipMemberReader>> open(uint64_t index) override {
        zip_file_t* f = zip_fopen_index(za_, index, 0);
        if (!f) return err(zip_strerror(za_));
        return std::unique_ptr<ZipMemberReader>(std::make_unique<LibzipMember>(f));
    }

private:
    zip_t* za_;
};

Result<std::unique_ptr<ZipArchive>> open_zip(int fd) {
    int zerr = 0;
    // On success libzip takes over the descriptor; on failure it stays open, so the branch below
    // closes it to keep the promise that fd is owned either way.
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &zerr);
    if (!za) {
        ::close(fd);
        zip_error_t e;
        // zip_fdopen reports only a code, so an error object is built to get its text, copied
        // before the object is released.
        zip_error_init_with_code(&e, zerr);
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        return err(text);
    }
    return std::unique_ptr<ZipArchive>(std::make_unique<LibzipArchive>(za));
}

// No exception may leave the library: the caller gets an error text instead.
template <class F>
auto guarded(F fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return err(e.what());
    } catch (...) {
        return err("unknown failure");
    }
}

class LibraryReaders final : public Readers {
public:
    Result<std::string> pdf_text(std::string_view bytes) const override {
        // The app:: prefix is needed: a plain pdf_text would name this method and not the function
        // above. The same goes for the two methods below.
        return guarded([&] { return app::pdf_text(bytes); });
    }
    Result<std::string> docx_text(std::string_view bytes, uint64_t max_xml_bytes) const override {
        return guarded([&] { return app::docx_text(bytes, max_xml_bytes); });
    }
    Result<std::unique_ptr<ZipArchive>> open_zip(int fd) const override {
        return guarded([&] { return app::open_zip(fd); });
    }
};

}  // namespace

}  // namespace app

extern "C" const app::Readers* quorvinel_readers_entry() {
    // Built once, on the first call, and shared by all callers, who must not delete it.
    static const app::LibraryReaders readers;
    return &readers;
}
