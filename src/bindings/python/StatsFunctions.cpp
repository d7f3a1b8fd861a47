// Statistics of the caches, a prefix, its storage and its slabs; the page-cache
// budget; copying a prefix's data file.
//
// Copies read the committed contents through a read-only storage of their own,
// so nothing uncommitted in this process reaches them, and a writer elsewhere is
// not held up. A copy that fails removes what it wrote; an output path that
// exists already is never touched.
#include "bindings/python/StateFunctions.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vln::python
{

    namespace
    {
        // Step size in bytes for the copy when neither the caller nor the source's config gives
        // one; 0x400000 is 4 MiB.
        constexpr std::uint64_t DEFAULT_PAGE_IO_STEP = 0x400000;

        // Sets key to a new int; false with the Python error set.
        bool setUnsigned(PyObject *dict, const char *key, std::uint64_t value)
        {
            // On success the dict holds its own reference and the PyRef drops the int's. If the
            // int cannot be made, item is null and the error that was set is left for the caller.
            PyRef item(PyLong_FromUnsignedLongLong(value));
            return item && PyDict_SetItemString(dict, key, item.get()) == 0;
        }

        // The fixture of the optional "prefix" argument ("|s"): the open prefix of
        // that name, else the current one.
        bool parsePrefixArg(PyObject *args, PyObject *kwargs, const char *&prefix_name)
        {
            // "|s" makes the name optional, so prefix_name stays null when it is absent and
            // selectFixture then takes the current fixture. The pointer refers to the argument
            // string's own buffer. Every parse failure, whatever its cause, becomes one TypeError.
            static const char *keywords[] = {"prefix", nullptr};
            prefix_name = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s", const_cast<char **>(keywords), &prefix_name)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return false;
            }
            return true;
        }

        swine_ptr<Fixture> selectFixture(const char *prefix_name)
        {
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            return prefix_name ? ws.findFixture(PrefixName(prefix_name)) : ws.getCurrentFixture();
        }

        // Fills dict with every (name, value) that the reporter gives.
        template <typename Reporter> bool fillReported(PyObject *dict, Reporter &&reporter)
        {
            // After the first failed insert, later reports are ignored. That first Python error
            // stays set, and no further dict call runs while it is pending.
            bool ok = true;
            reporter([&](const std::string &name, std::uint64_t value) {
                if (ok) {
                    ok = setUnsigned(dict, name.c_str(), value);
                }
            });
            return ok;
        }

        void copyPrefix(BDevStorage &source, const std::string &output, std::optional<std::uint64_t> page_io_step)
        {
            // Only a trailing backslash is taken as a directory. Refusals here set a Python error
            // and return normally, and PyAPI_copyPrefix checks PyErr_Occurred after the call.
            if (!output.empty() && output.back() == '\\') {
                PyErr_Format(PyExc_OSError, "Output file points to a directory:  '%s'", output.c_str());
                return;
            }
            // Because an existing path is refused before anything is created, the removal in the
            // catch below deletes a file this call made, not one that was already there.
            if (CFile::exists(output)) {
                PyErr_Format(PyExc_OSError, "Output file already exists:  '%s'", output.c_str());
                return;
            }
            const o_prefix_config &config = source.getConfig();
            // An explicit page_io_step wins, even 0. Otherwise a config step above 1 is scaled by
            // the block size, e.g. 16 blocks of 4096 bytes give 65536. A config step of 0 or 1
            // falls back to the default.
            std::uint64_t step = DEFAULT_PAGE_IO_STEP;
            if (page_io_step) {
                step = *page_io_step;
            } else if (config.m_page_io_step > 1) {
                step = std::uint64_t(config.m_page_io_step) * config.m_block_size;
            }
            try {
                // The new file takes the source's page sizes and is then opened read-write for
                // copyTo. It is closed inside the try, so a failure while closing also removes it
                // before the rethrow.
                BDevStorage::create(output, source.getPageSize(), source.getDRAM_PageSize(), step);
                BDevStorage destination(output, AccessType::read_write);
                source.copyTo(destination);
                destination.close();
            } catch (...) {
                // A partial copy is worse than none.
                if (CFile::exists(output)) {
                    CFile::remove(output);
                }
                throw;
            }
        }

        // An optional int argument of copy_prefix: absent or None gives none.
        bool readStep(PyObject *value, const char *message, std::optional<std::uint64_t> &out)
        {
            // An absent argument arrives as null from the parser; it and None both leave out
            // empty. Since bool is a subclass of int, True passes and gives 1.
            if (!value || value == Py_None) {
                return true;
            }
            if (!PyLong_Check(value)) {
                PyErr_SetString(PyExc_TypeError, message);
                return false;
            }
            const unsigned long long result = PyLong_AsUnsignedLongLong(value);
            // A negative or too large int makes the conversion return the all-ones value with
            // OverflowError set. PyErr_Occurred tells that apart from a genuine maximum.
            if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                return false;
            }
            out = result;
            return true;
        }
    }

    // Each priority class becomes a key "P<i>" in the nested "P_size" dict, and "size" is their
    // sum: sizes {10, 20} give {"P0": 10, "P1": 20} and size 30.
    PyObject *PyAPI_getCacheStats(PyObject *, PyObject *)
    {
        return entry([]() -> PyObject * {
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            CacheRecycler &recycler = ws.getCacheRecycler();
            const std::vector<std::uint64_t> sizes = recycler.getPrioritySizes();
            PyRef result(PyDict_New());
            PyRef classes(PyDict_New());
            if (!result || !classes) {
                return nullptr;
            }
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                total += sizes[i];
                const std::string key = "P" + std::to_string(i);
                if (!setUnsigned(classes.get(), key.c_str(), sizes[i])) {
                    return nullptr;
                }
            }
            std::uint64_t deferred = 0;
            // Fixtures without a meta allocator add nothing to deferred_free_count.
            ws.forEachFixture([&](Fixture &fixture) {
                if (MetaAllocator *meta = fixture.getMetaAllocator()) {
                    deferred += meta->getDeferredFreeCount();
                }
                return true;
            });
            // The || chain stops at the first failure and leaves its Python error set. The dict
            // keeps its own reference to classes, so the PyRef releasing it is correct.
            if (!setUnsigned(result.get(), "size", total) ||
                PyDict_SetItemString(result.get(), "P_size", classes.get()) < 0 ||
                !setUnsigned(result.get(), "capacity", recycler.getCapacity()) ||
                !setUnsigned(result.get(), "deferred_free_count", deferred) ||
                !setUnsigned(result.get(), "lang_cache_size", ws.getLangCache()->size())) {
                return nullptr;
            }
            return result.release();
        });
    }

    PyObject *PyAPI_getLangCacheStats(PyObject *, PyObject *)
    {
        return entry([]() -> PyObject * {
            auto cache = PyWorkspace::instance().getWorkspace().getLangCache();
            PyRef result(PyDict_New());
            if (!result || !setUnsigned(result.get(), "size", cache->size()) ||
                !setUnsigned(result.get(), "capacity", cache->capacity())) {
                return nullptr;
            }
            return result.release();
        });
    }

    PyObject *PyAPI_getPrefixStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // Parsing happens before entry, so a bad argument returns at once with parsePrefixArg's
        // TypeError. The lambda captures prefix_name by reference and runs within this call.
        const char *prefix_name = nullptr;
        if (!parsePrefixArg(args, kwargs, prefix_name)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = selectFixture(prefix_name);
            Prefix &prefix = fixture->getPrefix();
            PyRef result(PyDict_New());
            PyRef gc0(PyDict_New());
            PyRef pool(PyDict_New());
            PyRef cache(PyDict_New());
            if (!result || !gc0 || !pool || !cache) {
                return nullptr;
            }
            // A fixture without a GC0 reports size 0. The "cache" dict holds whatever names and
            // values the prefix's getStats reports.
            PyRef name(PyUnicode_FromString(fixture->getPrefixName().raw().c_str()));
            if (!name || PyDict_SetItemString(result.get(), "name", name.get()) < 0 ||
                !setUnsigned(result.get(), "uuid", fixture->getUUID()) ||
                !setUnsigned(result.get(), "dp_size", prefix.getPageSize()) ||
                !setUnsigned(gc0.get(), "size", fixture->getGC0() ? fixture->getGC0()->size() : 0) ||
                PyDict_SetItemString(result.get(), "gc0", gc0.get()) < 0 ||
                !setUnsigned(pool.get(), "size", fixture->getLimitedStringPool().getMap().size()) ||
                PyDict_SetItemString(result.get(), "string_pool", pool.get()) < 0 ||
                !fillReported(cache.get(), [&](auto &&report) { prefix.getStats(report); }) ||
                PyDict_SetItemString(result.get(), "cache", cache.get()) < 0) {
                return nullptr;
            }
            return result.release();
        });
    }

    PyObject *PyAPI_getStorageStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        const char *prefix_name = nullptr;
        if (!parsePrefixArg(args, kwargs, prefix_name)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = selectFixture(prefix_name);
            Prefix &prefix = fixture->getPrefix();
            // The uncommitted size is read once and used twice: as dp_size_uncommited and as an
            // addition to dp_size_total.
            const std::uint64_t dirty = prefix.getDirtySize();
            PyRef result(PyDict_New());
            if (!result || !setUnsigned(result.get(), "dp_size_uncommited", dirty)) {
                return nullptr;
            }
            const bool ok = fillReported(result.get(), [&](auto &&report) {
                prefix.getStorage().getStats([&](const std::string &name, std::uint64_t value) {
                    // Only dp_size_total is adjusted: a storage total of 1000 with 200 dirty gives
                    // 1200. Every other reported value passes through unchanged.
                    report(name, name == "dp_size_total" ? value + dirty : value);
                });
            });
            return ok ? result.release() : nullptr;
        });
    }

    PyObject *PyAPI_getSlabMetrics(PyObject *, PyObject *)
    {
        return entry([]() -> PyObject * {
            swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
            PyRef result(PyDict_New());
            if (!result) {
                return nullptr;
            }
            bool ok = true;
            // Each slab becomes a dict keyed by its int id. Once one insert fails, later slabs are
            // skipped so the first error stays set.
            fixture->forEachSlab([&](SlabAllocator &slab, std::uint32_t slab_id) {
                if (!ok) {
                    return;
                }
                PyRef metrics(PyDict_New());
                PyRef key(PyLong_FromUnsignedLong(slab_id));
                ok = metrics && key && setUnsigned(metrics.get(), "size", slab.getSlabSize()) &&
                     setUnsigned(metrics.get(), "admin_space_size", slab.getAdminSpaceSize(true)) &&
                     setUnsigned(metrics.get(), "remaining_capacity", slab.getRemainingCapacity()) &&
                     setUnsigned(metrics.get(), "max_alloc_size", slab.getMaxAllocSize()) &&
                     PyDict_SetItem(result.get(), key.get(), metrics.get()) == 0;
            });
            return ok ? result.release() : nullptr;
        });
    }

    PyObject *PyAPI_setCacheSize(PyObject *, PyObject *args)
    {
        Py_ssize_t bytes = 0;
        if (!PyArg_ParseTuple(args, "n", &bytes)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // The sign is checked before the cast, so -1 is refused instead of turning into a huge
            // unsigned size.
            if (bytes < 0) {
                THROWF(InputException) << "Invalid cache size: " << bytes;
            }
            PyWorkspace::instance().getWorkspace().setCacheSize(static_cast<std::uint64_t>(bytes));
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_copyPrefix(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // Only output is required. Unlike parsePrefixArg, parse errors here keep Python's own
        // message, and the argument types are checked one by one below.
        static const char *keywords[] = {"output", "prefix", "page_io_step_size", "meta_io_step_size", nullptr};
        PyObject *output = nullptr;
        PyObject *prefix = nullptr;
        PyObject *page_step_arg = nullptr;
        PyObject *meta_step_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char **>(keywords), &output, &prefix,
                                         &page_step_arg, &meta_step_arg)) {
            return nullptr;
        }
        if (!PyUnicode_Check(output)) {
            PyErr_SetString(PyExc_TypeError, "Invalid output argument type");
            return nullptr;
        }
        // Both steps are checked before entry, so a wrong type or an out-of-range int returns at
        // once with its Python error.
        std::optional<std::uint64_t> page_step, meta_step;
        if (!readStep(page_step_arg, "Invalid page_io_step_size argument type", page_step) ||
            !readStep(meta_step_arg, "Invalid meta_io_step_size argument type", meta_step)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // A null result means UTF-8 encoding failed and the error is already set; otherwise
            // the path points into the str's own buffer.
            const char *path = PyUnicode_AsUTF8(output);
            if (!path) {
                return nullptr;
            }
            // A non-str prefix is refused by throwing InputException inside entry, while a non-str
            // output above gets a TypeError directly.
            if (prefix && prefix != Py_None && !PyUnicode_Check(prefix)) {
                THROWF(InputException) << "Invalid argument type: expected prefix name string";
            }
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            swine_ptr<Fixture> fixture;
            std::optional<PrefixName> name;
            // No name, or None, copies the current prefix. A given name is looked up among open
            // fixtures, and when none has it, the file comes from the fixture catalog instead.
            if (!prefix || prefix == Py_None) {
                fixture = ws.getCurrentFixture();
            } else {
                const char *text = PyUnicode_AsUTF8(prefix);
                if (!text) {
                    return nullptr;
                }
                name.emplace(text);
                fixture = ws.tryFindFixture(*name);
            }
            std::unique_ptr<BDevStorage> source;
            if (fixture) {
                // A handle of its own: the open storage stays as it is.
                BDevStorage &open = fixture->getPrefix().getStorage().asFile();
                // For an open prefix the meta step comes from its open storage, so
                // meta_io_step_size only affects prefixes that are not open.
                source = std::make_unique<BDevStorage>(open.getPath(), AccessType::read_only, LockFlags(),
                                                       open.getMetaStepSize(), BaseStorage::NO_LOAD);
            } else {
                const std::string file = ws.getFixtureCatalog().getPrefixFileName(*name);
                source = std::make_unique<BDevStorage>(file, AccessType::read_only, LockFlags(), meta_step,
                                                       BaseStorage::NO_LOAD);
            }
            // copyPrefix reports refusals as a set Python error and failures by throwing. If it
            // throws, close() is skipped but the unique_ptr still destroys the source during
            // unwinding. On a refusal the source is closed before the error check below.
            copyPrefix(*source, path, page_step);
            source->close();
            if (PyErr_Occurred()) {
                return nullptr;
            }
            Py_RETURN_NONE;
        });
    }

}
