// PrefixCatalog and FixtureCatalog: where a prefix's data file lies under the
// workspace's root directory, and which UUID each known prefix name carries.
//
// Contract:
// - PrefixCatalog owns the root (empty or blank: the working directory at
//   construction). getFileName(name) is root/<name>.vln, separators in the name
//   leading into sub-directories. The name is checked first
//   (PrefixName::checkedComponents) and no component of the path under the root
//   may be a symbolic link, so a name never reaches outside the root; a refused
//   name fails with InputException before anything is created or removed.
// - drop removes the data file (not its lock file); a missing file gives false
//   with ifExists, else PrefixNotFoundException "Prefix does not exist: <name>";
//   a failed removal throws IOException with the path and the system's error.
// - scan offers every regular file under the root once in the catalog's life
//   (less a final ".vln", '\' read as '/'). It descends into real directories only,
//   follows no link and stops 16 levels down.
// - FixtureCatalog maps names to UUIDs and back. It learns a pair from add (an
//   opened fixture) and from refresh (a scan that reads the UUID of every new
//   candidate with a committed state; unreadable files are skipped). A copied data
//   file keeps its source's UUID: both names stay mapped to it, and the UUID keeps
//   naming the first of them while that one is known.
// - No locks: used under the workspace's API lock.
#pragma once

#include "core/utils/hash.hpp"
#include "workspace/PrefixName.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vln
{

    class Fixture;

    class PrefixCatalog
    {
    public:
        static constexpr int MAX_SCAN_DEPTH = 16;

        explicit PrefixCatalog(const std::string &root);

        const std::filesystem::path &getRoot() const { return m_root; }
        std::string getFileName(const PrefixName &name) const;
        bool exists(const PrefixName &name) const;
        bool drop(const PrefixName &name, bool if_exists);
        void scan(const std::function<void(const std::string &)> &callback);
        // Every name an earlier scan offered.
        const std::unordered_set<std::string, FNV1aHash, std::equal_to<>> &getSeenNames() const
        {
            return m_seen;
        }

    private:
        std::filesystem::path m_root;
        std::unordered_set<std::string, FNV1aHash, std::equal_to<>> m_seen;

        void scan(const std::filesystem::path &relative, int depth,
                  const std::function<void(const std::string &)> &callback);
    };

    class FixtureCatalog
    {
    public:
        using NameMap = std::unordered_map<std::string, std::uint64_t, FNV1aHash, std::equal_to<>>;

        explicit FixtureCatalog(PrefixCatalog &prefix_catalog);

        void refresh() const;
        void add(const PrefixName &name, const Fixture &fixture);
        bool drop(const PrefixName &name, bool if_exists);
        std::optional<std::uint64_t> getUUID(const PrefixName &name) const;
        std::optional<std::string> getPrefixName(std::uint64_t uuid) const;
        NameMap getPrefixes() const { return m_name_to_uuid; }
        std::string getPrefixFileName(const PrefixName &name) const;

    private:
        struct UUIDHash
        {
            std::size_t operator()(std::uint64_t uuid) const noexcept
            {
                return static_cast<std::size_t>(fnv1a64(reinterpret_cast<const char *>(&uuid), sizeof(uuid)));
            }
        };

        PrefixCatalog &m_prefix_catalog;
        // Filled by the scans of a const refresh as well.
        mutable NameMap m_name_to_uuid;
        mutable std::unordered_map<std::uint64_t, std::string, UUIDHash> m_uuid_to_name;

        void discover(const std::string &name) const;
        void record(const std::string &name, std::uint64_t uuid) const;
        void forget(const std::string &name);
    };

}
