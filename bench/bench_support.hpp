// What the benchmarks share: where their files go and how commits are generated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace vln::bench
{

    constexpr std::uint32_t PAGE_SIZE = 4096;
    // Pages a workload draws its changes from.
    constexpr std::uint64_t WORKING_SET = 4096;

    // A directory on a real disk (fsync costs what it costs there), emptied first.
    // VORLEN_BENCH_DIR moves it; the default lives in the build tree.
    inline std::string benchDir(const std::string &name)
    {
        const char *root = std::getenv("VORLEN_BENCH_DIR");
        std::filesystem::path dir = std::filesystem::path(root ? root : "build/bench-data") / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir.string();
    }

    using Page = std::vector<std::byte>;

    struct PageChange
    {
        std::uint64_t page_num;
        const Page *before; // the page's previous content (zeros for a new page)
        const Page *after;
    };

    // Generates commits over the working set: each commit changes `pages` distinct
    // pages, either a few bytes of each (what object updates do) or the whole page.
    class CommitSource
    {
    public:
        CommitSource(std::uint64_t pages, bool whole_pages, std::uint64_t seed = 7)
            : m_pages(pages), m_whole(whole_pages), m_rng(seed), m_content(WORKING_SET, Page(PAGE_SIZE)),
              m_previous(WORKING_SET, Page(PAGE_SIZE))
        {
        }

        const std::vector<PageChange> &next()
        {
            m_changes.clear();
            m_chosen.clear();
            std::uniform_int_distribution<std::uint64_t> pick(0, WORKING_SET - 1);
            while (m_chosen.size() < m_pages) {
                std::uint64_t page = pick(m_rng);
                if (!m_chosen.insert(page).second) {
                    continue;
                }
                m_previous[page] = m_content[page];
                mutate(m_content[page]);
                m_changes.push_back({page, &m_previous[page], &m_content[page]});
            }
            return m_changes;
        }

    private:
        std::uint64_t m_pages;
        bool m_whole;
        std::mt19937_64 m_rng;
        std::vector<Page> m_content;
        std::vector<Page> m_previous;
        std::vector<PageChange> m_changes;
        std::unordered_set<std::uint64_t> m_chosen;

        void mutate(Page &page)
        {
            if (m_whole) {
                for (std::size_t i = 0; i < page.size(); i += 8) {
                    std::uint64_t word = m_rng();
                    for (std::size_t j = 0; j < 8; ++j) {
                        page[i + j] = std::byte(word >> (8 * j));
                    }
                }
                return;
            }
            std::uniform_int_distribution<std::size_t> at(0, page.size() - 1);
            for (int i = 0; i < 8; ++i) {
                page[at(m_rng)] = std::byte(m_rng());
            }
        }
    };

}
