/*
 * Resolves prefix names to data files under a root and keeps name-to-UUID maps for the prefixes
 * found there. PrefixCatalog builds each path from the name's checked components, refusing links
 * and paths that leave the root. Its scan walks the tree and offers each candidate name once,
 * remembering it in m_seen. FixtureCatalog passes those names to discover, which opens the file
 * read-only to read its UUID, while record and forget keep the reverse map pointing at a name that
 * still holds that UUID.
 */
#include "workspace/PrefixCatalog.hpp"

#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vln
{

    namespace fs = std::filesystem;

    namespace
    {
        bool isBlank(const std::string &text)
        {
            // An empty string counts as blank. The cast keeps negative chars out of std::isspace,
            // where they are undefined.
            for (char c : text) {
                if (!std::isspace(static_cast<unsigned char>(c))) {
                    return false;
                }
            }
            return true;
        }

        bool isLink(const fs::path &path)
        {
            std::error_code ec;
            // The error_code overload reports a missing path without throwing, so a component that
            // does not exist yet counts as no link.
            return fs::is_symlink(fs::symlink_status(path, ec));
        }
    }

    PrefixCatalog::PrefixCatalog(const std::string &root)
        : m_root(isBlank(root) ? fs::current_path() : fs::path(root))
    {
    }

    std::string PrefixCatalog::getFileName(const PrefixName &name) const
    {
        const std::vector<std::string> components = name.checkedComponents();
        // Checked components cannot climb out lexically; a link among them could, so
        // none of the path under the root may be one.
        fs::path path = m_root;
        for (std::size_t i = 0; i < components.size(); ++i) {
            // Every prefix of the path is tested, the last one with its .vln suffix: root /w and
            // name a/b test /w/a, then /w/a/b.vln.
            path /= i + 1 < components.size() ? components[i] : components[i] + ".vln";
            if (isLink(path)) {
                PrefixName::refuse(name, "a path component is a symbolic link");
            }
        }
        const fs::path root = m_root.lexically_normal();
        const fs::path relative = path.lexically_normal().lexically_relative(root);
        // An empty relative path means the path is the root itself; a leading '..' means it lies
        // outside the root.
        if (relative.empty() || *relative.begin() == "..") {
            PrefixName::refuse(name, "it leads outside the root directory");
        }
        return path.string();
    }

    bool PrefixCatalog::exists(const PrefixName &name) const
    {
        return CFile::exists(getFileName(name));
    }

    bool PrefixCatalog::drop(const PrefixName &name, bool if_exists)
    {
        const std::string path = getFileName(name);
        if (!CFile::exists(path)) {
            if (if_exists) {
                return false;
            }
            THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
        }
        if (std::remove(path.c_str()) != 0) {
            // errno is copied before any other call can overwrite it.
            const int error = errno;
            THROWF(IOException) << "Unable to remove file: " << path << ": " << std::strerror(error);
        }
        return true;
    }

    void PrefixCatalog::scan(const std::function<void(const std::string &)> &callback)
    {
        scan(fs::path(), 0, callback);
    }

    void PrefixCatalog::scan(const fs::path &relative, int depth,
                             const std::function<void(const std::string &)> &callback)
    {
        for (const fs::directory_entry &entry : fs::directory_iterator(m_root / relative)) {
            // Links are not followed: a link in the root may point anywhere.
            const fs::file_status status = entry.symlink_status();
            const fs::path file_name = entry.path().filename();
            if (fs::is_directory(status)) {
                // The root is depth 0, so directories down to depth 15 are listed and deeper ones
                // are not entered.
                if (depth + 1 < MAX_SCAN_DEPTH) {
                    scan(relative / file_name, depth + 1, callback);
                }
            } else if (fs::is_regular_file(status)) {
                std::string base = file_name.string();
                // a/b.vln is offered as a/b, while a file without the suffix keeps its full name,
                // so notes.txt is offered as notes.txt.
                if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".vln") == 0) {
                    base.resize(base.size() - 4);
                }
                std::string candidate = (relative / base).string();
                for (char &c : candidate) {
                    // Backslashes become '/', matching the single spelling PrefixName gives a
                    // name.
                    if (c == '\\') {
                        c = '/';
                    }
                }
                // A name is offered only by the scan that first finds it; later scans skip it
                // whatever the callback did with it.
                if (!m_seen.contains(candidate)) {
                    callback(candidate);
                    m_seen.insert(std::move(candidate));
                }
            }
        }
    }

    FixtureCatalog::FixtureCatalog(PrefixCatalog &prefix_catalog)
        : m_prefix_catalog(prefix_catalog)
    {
        // Scans never offer a seen name twice, so names found before this catalog existed are
        // replayed here.
        for (const std::string &name : m_prefix_catalog.getSeenNames()) {
            discover(name);
        }
    }

    void FixtureCatalog::refresh() const
    {
        m_prefix_catalog.scan([this](const std::string &name) { discover(name); });
    }

    void FixtureCatalog::discover(const std::string &name) const
    {
        try {
            // A name already mapped is not read again, so a changed UUID reaches the map only
            // through add.
            if (m_name_to_uuid.contains(name)) {
                return;
            }
            // An invalid name or a refused path throws here and lands in the catch, so the
            // candidate is skipped.
            const PrefixName prefix_name(name);
            if (!m_prefix_catalog.exists(prefix_name)) {
                return;
            }
            std::uint64_t uuid = 0;
            {
                auto storage = std::make_shared<BDevStorage>(m_prefix_catalog.getFileName(prefix_name),
                                                             AccessType::read_only, LockFlags());
                auto prefix = std::make_shared<PrefixImpl>(name, nullptr, nullptr, storage);
                if (prefix->getStateNum(false) == 0) {
                    return;
                }
                MetaAllocator meta(prefix, nullptr, false);
                uuid = Fixture::readPrefixUUID(prefix, &meta);
            }
            // The block has already released the local storage, prefix and allocator handles when
            // the pair is recorded.
            record(name, uuid);
        } catch (const std::exception &) {
            // Not a readable prefix with a committed state: not offered.
        }
    }

    void FixtureCatalog::record(const std::string &name, std::uint64_t uuid) const
    {
        auto old = m_name_to_uuid.find(name);
        // Example: p mapped to 7 is recorded as 9. p leaves 7, and if 7 named p, 7 passes to
        // another name still mapped to it, if there is one.
        if (old != m_name_to_uuid.end() && old->second != uuid) {
            const std::uint64_t old_uuid = old->second;
            // Erasing the name first keeps it out of the search for a replacement below.
            m_name_to_uuid.erase(old);
            auto it = m_uuid_to_name.find(old_uuid);
            if (it != m_uuid_to_name.end() && it->second == name) {
                m_uuid_to_name.erase(it);
                // Another name of the same UUID (a copy) takes its place.
                for (const auto &[other, other_uuid] : m_name_to_uuid) {
                    if (other_uuid == old_uuid) {
                        m_uuid_to_name.emplace(old_uuid, other);
                        break;
                    }
                }
            }
        }
        m_name_to_uuid[name] = uuid;
        // A copy shares its source's UUID: the UUID keeps naming the name it had.
        m_uuid_to_name.emplace(uuid, name);
    }

    void FixtureCatalog::forget(const std::string &name)
    {
        auto it = m_name_to_uuid.find(name);
        if (it == m_name_to_uuid.end()) {
            return;
        }
        const std::uint64_t uuid = it->second;
        m_name_to_uuid.erase(it);
        auto back = m_uuid_to_name.find(uuid);
        // The UUID is handed on only when it named this very name. The replacement is whichever
        // matching name the unordered map yields first.
        if (back != m_uuid_to_name.end() && back->second == name) {
            m_uuid_to_name.erase(back);
            for (const auto &[other, other_uuid] : m_name_to_uuid) {
                if (other_uuid == uuid) {
                    m_uuid_to_name.emplace(uuid, other);
                    break;
                }
            }
        }
    }

    void FixtureCatalog::add(const PrefixName &name, const Fixture &fixture)
    {
        record(name, fixture.getUUID());
    }

    bool FixtureCatalog::drop(const PrefixName &name, bool if_exists)
    {
        // Checked before anything is forgotten.
        (void)m_prefix_catalog.getFileName(name);
        // The name is forgotten before the file is removed, so it stays forgotten even when the
        // removal throws.
        forget(name);
        return m_prefix_catalog.drop(name, if_exists);
    }

    std::optional<std::uint64_t> FixtureCatalog::getUUID(const PrefixName &name) const
    {
        // The cast goes through the validity check, so an invalid name throws rather than looking
        // up an empty key.
        auto it = m_name_to_uuid.find(static_cast<const std::string &>(name));
        if (it == m_name_to_uuid.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<std::string> FixtureCatalog::getPrefixName(std::uint64_t uuid) const
    {
        auto it = m_uuid_to_name.find(uuid);
        if (it == m_uuid_to_name.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::string FixtureCatalog::getPrefixFileName(const PrefixName &name) const
    {
        std::string path = m_prefix_catalog.getFileName(name);
        if (!CFile::exists(path)) {
            THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
        }
        return path;
    }

}
