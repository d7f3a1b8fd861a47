#include "object_model/query/JoinQuery.hpp"

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"

namespace vln::object_model
{

    // --- TagProduct ---

    TagProduct::TagProduct(TagFunction tag_function, Guard guard,
                           std::vector<std::unique_ptr<FT_Iterator>> object_queries,
                           std::unique_ptr<FT_Iterator> tag_query)
        : m_tag_function(std::move(tag_function)), m_guard(std::move(guard)), m_object_queries(std::move(object_queries)),
          m_tag_query(std::move(tag_query))
    {
        advance();
    }

    std::unique_ptr<TagProduct> TagProduct::begin() const
    {
        // The queries are copied from the prefix's indexes: never from a closed one.
        m_guard();
        std::vector<std::unique_ptr<FT_Iterator>> queries;
        for (const auto &query : m_object_queries) {
            queries.push_back(query ? query->beginTyped(-1) : nullptr);
        }
        return std::make_unique<TagProduct>(m_tag_function, m_guard, std::move(queries),
                                            m_tag_query ? m_tag_query->beginTyped(-1) : nullptr);
    }

    void TagProduct::advance()
    {
        m_cursor.reset();
        while (m_tag_query && !m_tag_query->isEnd()) {
            m_current_tag = m_tag_query->getKey().getValue();
            if (std::unique_ptr<FT_Iterator> tagged = m_tag_function(m_current_tag, -1)) {
                auto cursor = std::make_unique<Cursor>();
                for (std::size_t i = 0; i < m_object_queries.size(); ++i) {
                    const std::uint64_t start = cursor->m_keys.size();
                    if (m_object_queries[i]) {
                        FT_ANDIteratorFactory<true> factory;
                        factory.add(m_object_queries[i]->beginTyped(-1));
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
                    cursor->m_end = (i == 0 ? false : cursor->m_end) || count == 0;
                }
                if (!cursor->m_end) {
                    m_cursor = std::move(cursor);
                    return;
                }
            }
            m_tag_query->next(nullptr);
        }
    }

    void TagProduct::next(std::vector<std::uint64_t> *keys)
    {
        if (!m_cursor) {
            return;
        }
        Cursor &cursor = *m_cursor;
        if (keys) {
            keys->resize(width());
            for (std::size_t i = 0; i < width(); ++i) {
                (*keys)[i] = cursor.m_keys[cursor.m_ranges[i].first + cursor.m_positions[i]];
            }
        }
        // An odometer whose first digit is the first object query.
        std::size_t digit = 0;
        for (; digit < width(); ++digit) {
            if (++cursor.m_positions[digit] < cursor.m_ranges[digit].second) {
                break;
            }
            cursor.m_positions[digit] = 0;
        }
        if (digit == width()) {
            m_guard();
            m_tag_query->next(nullptr);
            advance();
        }
    }

    // --- JoinIterable ---

    JoinIterable::JoinIterable(const swine_ptr<Fixture> &fixture, ClassFactory *class_factory,
                               std::unique_ptr<TagProduct> product, std::vector<std::shared_ptr<Class>> types,
                               std::vector<PyTypeObject *> lang_types)
        : m_fixture(fixture), m_class_factory(class_factory), m_product(std::move(product)), m_types(std::move(types)),
          m_lang_types(std::move(lang_types))
    {
        const std::size_t width = m_product ? m_product->width() : 0;
        if (m_types.size() < width) {
            m_types.resize(width);
        }
        if (m_lang_types.size() < width) {
            m_lang_types.resize(width, nullptr);
        }
        for (PyTypeObject *type : m_lang_types) {
            Py_XINCREF(reinterpret_cast<PyObject *>(type));
        }
    }

    JoinIterable::~JoinIterable()
    {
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
        std::unique_ptr<TagProduct> running = m_product->begin();
        std::uint64_t size = 0;
        while (!running->isEnd()) {
            running->next(nullptr);
            ++size;
        }
        return size;
    }

    bool JoinIterable::isEmpty() const { return !m_product || m_product->isEnd(); }

    void JoinIterable::attachContext(PyObject *context)
    {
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
        std::vector<std::uint64_t> keys;
        m_product->next(&keys);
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
            try {
                object = services.unloadObject(fixture, keys[i], 0);
            } catch (...) {
                Py_DECREF(tuple);
                throw;
            }
            PyTuple_SET_ITEM(tuple, Py_ssize_t(i), object);
        }
        return tuple;
    }

}
