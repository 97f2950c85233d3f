// Names of the functions at code addresses of this process, read from each loaded object's own symbol
// table (.symtab) in its file: a test binary is position-independent and exports no symbols, so the C
// library's names for its frames were only "test_platform(+0x38baf)". Reads files, not /proc.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <memory>
#include <string>
#include <sys/auxv.h>
#include <unistd.h>
#include <vector>

namespace tovtest {

class ElfSymbols {
public:
    // "name+0x1f (object)", or the object and offset where no symbol covers the address.
    std::string describe(uintptr_t address) {
        Dl_info info{};
        link_map* object = nullptr;
        if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) ==
                0 ||
            object == nullptr) {
            return "?";
        }
        // The program's own entry has no file name: it is the file the process runs.
        const std::string file = object->l_name != nullptr && object->l_name[0] != '\0' ? object->l_name : programPath();
        const uintptr_t offset = address - object->l_addr;
        std::string name;
        uintptr_t from = 0;
        if (const Symbol* symbol = tableOf(file).find(offset)) {
            name = symbol->name;
            from = symbol->value;
        } else if (info.dli_sname != nullptr) {
            name = info.dli_sname;
            from = reinterpret_cast<uintptr_t>(info.dli_saddr) - object->l_addr;
        }
        const std::string base = file.substr(file.rfind('/') + 1);
        if (name.empty()) return "(" + base + "+0x" + hex(offset) + ")";
        return demangled(name) + "+0x" + hex(offset - from) + " (" + base + ")";
    }

    // The path of the running program, to be taken while /proc answers (at the process's start); else
    // the path it was started by.
    static std::string& programPath() {
        static std::string path = [] {
            char buffer[4096];
            const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
            if (length > 0) return std::string(buffer, size_t(length));
            const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
            return std::string(started != nullptr ? started : "");
        }();
        return path;
    }

private:
    struct Symbol {
        uintptr_t value;
        uintptr_t size;
        std::string name;
    };

    struct Table {
        std::vector<Symbol> functions;  // by address

        const Symbol* find(uintptr_t offset) const {
            auto after = std::upper_bound(functions.begin(), functions.end(), offset,
                                          [](uintptr_t at, const Symbol& s) { return at < s.value; });
            if (after == functions.begin()) return nullptr;
            const Symbol& symbol = *(after - 1);
            return offset < symbol.value + std::max<uintptr_t>(symbol.size, 1) ? &symbol : nullptr;
        }
    };

    static std::string hex(uintptr_t value) {
        char text[20];
        std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
        return text;
    }

    static std::string demangled(const std::string& name) {
        int status = -1;
        std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      std::free);
        return status == 0 && plain ? std::string(plain.get()) : name;
    }

    static bool readAt(int fd, uint64_t offset, void* out, size_t length) {
        auto* at = static_cast<char*>(out);
        while (length > 0) {
            const ssize_t got = ::pread(fd, at, length, off_t(offset));
            if (got <= 0) return false;
            at += got;
            offset += uint64_t(got);
            length -= size_t(got);
        }
        return true;
    }

    // The functions of the file's .symtab; none where it was stripped or cannot be read.
    static Table load(const std::string& file) {
        Table table;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return table;
        ElfW(Ehdr) header{};
        std::vector<ElfW(Shdr)> sections;
        if (readAt(fd, 0, &header, sizeof header) && header.e_shentsize == sizeof(ElfW(Shdr)) &&
            header.e_shnum > 0 && header.e_shnum < 65280) {
            sections.resize(header.e_shnum);
            if (!readAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) sections.clear();
        }
        for (const ElfW(Shdr)& section : sections) {
            if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size() ||
                section.sh_entsize != sizeof(ElfW(Sym))) {
                continue;
            }
            const ElfW(Shdr)& names = sections[section.sh_link];
            std::vector<ElfW(Sym)> symbols(section.sh_size / sizeof(ElfW(Sym)));
            std::string text(names.sh_size, '\0');
            if (!readAt(fd, section.sh_offset, symbols.data(), symbols.size() * sizeof(ElfW(Sym))) ||
                !readAt(fd, names.sh_offset, text.data(), text.size())) {
                break;
            }
            for (const ElfW(Sym)& symbol : symbols) {
                if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_name >= text.size()) {
                    continue;
                }
                table.functions.push_back({uintptr_t(symbol.st_value), uintptr_t(symbol.st_size),
                                           std::string(text.c_str() + symbol.st_name)});
            }
        }
        ::close(fd);
        std::sort(table.functions.begin(), table.functions.end(),
                  [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
        return table;
    }

    const Table& tableOf(const std::string& file) {
        auto found = tables_.find(file);
        if (found == tables_.end()) found = tables_.emplace(file, load(file)).first;
        return found->second;
    }

    std::map<std::string, Table> tables_;
};

}  // namespace tovtest
