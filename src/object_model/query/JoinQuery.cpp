/*
 * Joins the objects of several queries through the tag objects of an `on` query. TagProduct walks
 * the tag query in descending order. For each tag, buildCursor flattens every object query ANDed
 * with that tag's objects into one key vector, with a (start, count) range and a position per
 * query. next() reads the combination the positions select, then steps them like an odometer. A
 * stamp taken when the queries were begun is compared after each read of the lists. When it moved,
 * resync and restart begin the walk again and seekPastLast resumes after the last combination
 * given. JoinIterable keeps an unstarted product and begins a copy of it per pass; JoinIterator
 * turns each key vector into a Python tuple through the module's unloadObject.
 */
#include "object_model/query/JoinQuery.hpp"

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"

#include <algorithm>
#include <functional>

namespace vln::object_model
{

    // --- TagProduct ---

    TagProduct::TagProduct(TagFunction tag_function, Guard guard, std::vector<Source> object_sources,
                           Source tag_source, Stamp stamp)
        : m_tag_function(std::move(tag_function)), m_guard(std::move(guard)),
          m_object_sources(std::move(object_sources)), m_tag_source(std::move(tag_source)), m_stamp(std::move(stamp))
    {
        // With no tag source the tag query is null, so advance finds no tag and the product is at
        // its end at once.
        m_tag_query = m_tag_source ? m_tag_source() : nullptr;
        // The stamp is taken before advance, so a flush caused by the first buildCursor is seen as
        // a change.
        m_begun = m_stamp();
        advance();
    }

    std::unique_ptr<TagProduct> TagProduct::begin() const
    {
        // The queries are begun over the prefix's indexes: never over a closed one.
        m_guard();
        // The copy shares the same functions, and its constructor begins fresh queries and moves
        // to the first tag with a non-empty product.
        return std::make_unique<TagProduct>(m_tag_function, m_guard, m_object_sources, m_tag_source, m_stamp);
    }

    std::unique_ptr<TagProduct::Cursor> TagProduct::buildCursor(std::uint64_t tag)
    {
        // A null result means the tag has no objects; advance then moves the tag query on.
        std::unique_ptr<FT_Iterator> tagged = m_tag_function(tag, -1);
        if (!tagged) {
            return nullptr;
        }
        auto cursor = std::make_unique<Cursor>();
        for (std::size_t i = 0; i < m_object_sources.size(); ++i) {
            // The start is an offset into the flat key vector shared by all the object queries.
            const std::uint64_t start = cursor->m_keys.size();
            // An empty Source adds no keys, so its count is 0 and the whole tag gives no
            // combination.
            if (m_object_sources[i]) {
                FT_ANDIteratorFactory<true> factory;
                factory.add(m_object_sources[i]());
                factory.add(tagged->beginTyped(-1));
                if (std::unique_ptr<FT_Iterator> both = factory.release(-1)) {
                    while (!both->isEnd()) {
                        UniqueAddress key;
                        both->next(&key);
                        cursor->m_keys.push_back(key.getValue());
                    }
                }
            }
            const std::uint64_t count = cursor->m_keys.size() - start;
            cursor->m_ranges.emplace_back(start, count);
            cursor->m_positions.push_back(0);
            // The first digit replaces the initial true, and any empty list then ends the product.
            // With no object sources the loop does not run, so m_end stays true and the cursor is
            // null.
            cursor->m_end = (i == 0 ? false : cursor->m_end) || count == 0;
        }
        if (cursor->m_end) {
            return nullptr;
        }
        return cursor;
    }

    void TagProduct::resync()
    {
        m_tag_query = m_tag_source ? m_tag_source() : nullptr;
        m_begun = m_stamp();
        // The fresh tag query is joined to the tag it stood on, so the walk continues there or
        // below it. When the join fails, the query is dropped and the product ends. Before the
        // first tag no join is needed.
        if (m_tag_query && m_started && !m_tag_query->isEnd() &&
            !m_tag_query->join(UniqueAddress::fromValue(m_current_tag), -1)) {
            m_tag_query.reset();
        }
    }

    void TagProduct::advance()
    {
        // m_last belongs to the previous tag, so it no longer counts as a position to resume
        // after.
        m_cursor.reset();
        m_has_last = false;
        while (m_tag_query && !m_tag_query->isEnd()) {
            m_current_tag = m_tag_query->getKey().getValue();
            m_started = true;
            // Reading the lists flushes pending tag changes first: when that
            // rewrote posting lists, the tag query is begun again at this tag.
            std::unique_ptr<Cursor> cursor = buildCursor(m_current_tag);
            // The cursor may have been read from rewritten lists. It is dropped, and the loop
            // retries the same tag without calling next on the tag query.
            if (m_stamp() != m_begun) {
                resync();
                continue;
            }
            if (cursor) {
                m_cursor = std::move(cursor);
                return;
            }
            // The tag gave an empty product, so the walk moves to the next tag.
            m_tag_query->next(nullptr);
        }
    }

    bool TagProduct::seekPastLast(Cursor &cursor) const
    {
        // Lists are in descending key order; the last digit is the most
        // significant. The next combination changes the lowest digit that can
        // move past its last key while every digit above it still holds its
        // last key; the digits below start over.
        const std::size_t n = width();
        std::vector<std::uint64_t> at(n);
        std::vector<bool> found(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto [start, count] = cursor.m_ranges[i];
            const auto first = cursor.m_keys.begin() + std::ptrdiff_t(start);
            const auto last = first + std::ptrdiff_t(count);
            // The lists are descending, so lower_bound with greater finds the first key not above
            // the last one; found marks an exact match.
            const auto it = std::lower_bound(first, last, m_last[i], std::greater<>());
            at[i] = std::uint64_t(it - first);
            found[i] = it != last && *it == m_last[i];
        }
        // top ends at the lowest digit of the run of high digits whose last keys all still exist.
        // The search starts at the digit just below that run, or at digit 0 when every last key
        // exists.
        std::size_t top = n;
        while (top > 0 && found[top - 1]) {
            --top;
        }
        for (std::size_t d = top == 0 ? 0 : top - 1; d < n; ++d) {
            // A digit whose last key vanished resumes at the first key below it; a digit whose key
            // still exists moves one past it. For example, with lists [9,5,2] and [8,3] and last
            // (2,8), digit 0 cannot move, so digit 1 moves to 3, giving (9,3). If 5 was removed
            // from [9,5,2] and last was (5,8), the result is (2,8).
            const std::uint64_t next = at[d] + (found[d] ? 1 : 0);
            if (next < cursor.m_ranges[d].second) {
                for (std::size_t j = 0; j < n; ++j) {
                    cursor.m_positions[j] = j < d ? 0 : (j == d ? next : at[j]);
                }
                return true;
            }
        }
        return false;
    }

    void TagProduct::restart()
    {
        // These values are taken before resync and advance can change the walk's state.
        const bool had_last = m_has_last;
        const std::uint64_t tag = m_current_tag;
        resync();
        m_cursor.reset();
        if (!m_tag_query || m_tag_query->isEnd()) {
            return;
        }
        // The tag is no longer in the `on` query, and the tag query stands below it.
        if (m_tag_query->getKey().getValue() != tag) {
            // The tag left the `on` query: go on with the next one.
            advance();
            return;
        }
        std::unique_ptr<Cursor> cursor = buildCursor(tag);
        if (m_stamp() != m_begun) {
            // Reading the lists flushed again: once more from the top.
            restart();
            return;
        }
        // With no last combination the walk starts at the tag's first combination. Otherwise it
        // goes on past the last one, or to the next tag when none is left.
        if (cursor && (!had_last || seekPastLast(*cursor))) {
            m_cursor = std::move(cursor);
            m_has_last = had_last;
            return;
        }
        m_tag_query->next(nullptr);
        advance();
    }

    bool TagProduct::next(std::vector<std::uint64_t> *keys)
    {
        // The guard throws for a closed prefix before restart reads any list.
        if (m_cursor && m_stamp() != m_begun) {
            m_guard();
            restart();
        }
        if (!m_cursor) {
            return false;
        }
        Cursor &cursor = *m_cursor;
        // The combination is saved before the odometer moves, so a later restart can resume right
        // after it.
        m_last.resize(width());
        for (std::size_t i = 0; i < width(); ++i) {
            m_last[i] = cursor.m_keys[cursor.m_ranges[i].first + cursor.m_positions[i]];
        }
        m_has_last = true;
        if (keys) {
            *keys = m_last;
        }
        // An odometer whose first digit is the first object query.
        std::size_t digit = 0;
        // For example, counts (3,2) and positions (2,0): digit 0 reaches 3 and wraps to 0, then
        // digit 1 moves to 1, giving (0,1).
        for (; digit < width(); ++digit) {
            if (++cursor.m_positions[digit] < cursor.m_ranges[digit].second) {
                break;
            }
            cursor.m_positions[digit] = 0;
        }
        // Every digit wrapped, so this tag's product is used up.
        if (digit == width()) {
            m_guard();
            if (m_stamp() != m_begun) {
                // Past the tag's last combination, over changed data: the walk
                // begins again past it.
                restart();
                // The current combination was already written, so the call still succeeds. restart
                // places the walk after it.
                return true;
            }
            // With the data unchanged, the walk simply moves to the next tag.
            m_tag_query->next(nullptr);
            advance();
        }
        return true;
    }

    // --- JoinIterable ---

    JoinIterable::JoinIterable(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory,
                               std::unique_ptr<TagProduct> product, std::vector<std::shared_ptr<Class>> types,
                               std::vector<PyTypeObject *> lang_types)
        : m_fixture(fixture), m_class_factory(class_factory), m_product(std::move(product)), m_types(std::move(types)),
          m_lang_types(std::move(lang_types))
    {
        // The type vectors are padded to the product's width, so there is an entry (null when
        // missing) for each position of a tuple.
        const std::size_t width = m_product ? m_product->width() : 0;
        if (m_types.size() < width) {
            m_types.resize(width);
        }
        if (m_lang_types.size() < width) {
            m_lang_types.resize(width, nullptr);
        }
        // One reference is taken for each type and released in the destructor.
        for (PyTypeObject *type : m_lang_types) {
            Py_XINCREF(reinterpret_cast<PyObject *>(type));
        }
    }

    JoinIterable::~JoinIterable()
    {
        // When the toolkit reports that objects cannot be released, no reference held here is
        // dropped.
        if (!python::PyToolkit::canReleaseObjects()) {
            return;
        }
        Py_XDECREF(m_context);
        for (PyTypeObject *type : m_lang_types) {
            Py_XDECREF(reinterpret_cast<PyObject *>(type));
        }
    }

    swine_ptr<Fixture> JoinIterable::getFixture() const
    {
        // This throws when the fixture is gone or closed, so no caller works on a dead prefix.
        swine_ptr<Fixture> fixture = swine_ptr<Fixture>::try_lock_weak(m_fixture);
        if (!fixture || fixture->isClosed()) {
            THROWF(InputException) << "JoinIterator is no longer accessible (prefix or snapshot closed)";
        }
        return fixture;
    }

    std::shared_ptr<JoinIterator> JoinIterable::iter() const
    {
        // The product moves to its first tag before the prefix is looked at.
        std::unique_ptr<TagProduct> running = m_product ? m_product->begin() : nullptr;
        swine_ptr<Fixture> fixture = getFixture();
        return std::make_shared<JoinIterator>(fixture, m_class_factory, std::move(running), m_types, m_lang_types);
    }

    std::uint64_t JoinIterable::getSize() const
    {
        if (!m_product) {
            return 0;
        }
        // Counting walks a fresh copy through every combination; the stored product never moves.
        std::unique_ptr<TagProduct> running = m_product->begin();
        std::uint64_t size = 0;
        while (running->next(nullptr)) {
            ++size;
        }
        return size;
    }

    // Over the data as it is now, not as it was when the join was made.
    bool JoinIterable::isEmpty() const { return !m_product || m_product->begin()->isEnd(); }

    void JoinIterable::attachContext(PyObject *context)
    {
        // The increment comes before the decrement, so attaching the object already held does not
        // free it.
        Py_XINCREF(context);
        Py_XDECREF(m_context);
        m_context = context;
    }

    // --- JoinIterator ---

    JoinIterator::JoinIterator(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory,
                               std::unique_ptr<TagProduct> running, std::vector<std::shared_ptr<Class>> types,
                               std::vector<PyTypeObject *> lang_types)
        : JoinIterable(fixture, class_factory, std::move(running), std::move(types), std::move(lang_types))
    {
    }

    PyObject *JoinIterator::next()
    {
        if (!m_product || m_product->isEnd()) {
            return nullptr;
        }
        // A closed prefix is reported as the iterator's, before the product
        // looks at the data.
        (void)getFixture();
        std::vector<std::uint64_t> keys;
        // next can still return false after a restart finds nothing left, even though isEnd was
        // false.
        if (!m_product->next(&keys)) {
            return nullptr;
        }
        return unload(keys);
    }

    PyObject *JoinIterator::unload(const std::vector<std::uint64_t> &keys)
    {
        swine_ptr<Fixture> fixture = getFixture();
        const auto &services = python::moduleServices();
        if (!services.unloadObject) {
            THROWF(InternalException) << "Objects cannot be loaded without the module";
        }
        PyObject *tuple = PyTuple_New(Py_ssize_t(keys.size()));
        if (!tuple) {
            THROWF(InternalException) << "Unable to create a tuple";
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            PyObject *object = nullptr;
            // If unloading throws, the tuple is released together with the objects already placed
            // in it.
            try {
                object = services.unloadObject(fixture, keys[i], 0);
            } catch (...) {
                Py_DECREF(tuple);
                throw;
            }
            // SET_ITEM takes over the reference returned by unloadObject.
            PyTuple_SET_ITEM(tuple, Py_ssize_t(i), object);
        }
        return tuple;
    }

}
