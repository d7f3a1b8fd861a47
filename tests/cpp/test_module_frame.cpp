// The call frame of the module's entries (runSafe and the exception mapping), the
// wrapper shapes, the type manager's registries and unwrapping, and the expired
// memo reference, under the tests' embedded interpreter with `vorlen` built in.
#include <Python.h>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/WeakProxy.hpp"
#include "core/python/TypeId.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace vln::test
{
    // A core object of a test wrapper: counts its destructions.
    struct Probe
    {
        // Counts destructions across every Probe. Tests reset it before they count.
        static inline int destroyed = 0;
        // The value that ext() would read; tests overwrite it through makeNew.
        int value = 7;
        ~Probe() { ++destroyed; }
    };
    // Used only to check the name that getTypeName gives for a class type.
    class ProbeClass
    {
    };
}

namespace vln::python
{
    namespace
    {
        using test::Probe;
        using test::PythonTest;

        // The module, imported once (importing installs the workspace entry of the
        // services table, which the other tests of this binary do not use).
        PyObject *vorlenModule()
        {
            // Imported on the first call only, and kept for the rest of the process. A failed
            // import is recorded as a test failure and then yields nullptr.
            static PyObject *module = [] {
                PyObject *made = PyImport_ImportModule("vorlen");
                EXPECT_NE(nullptr, made);
                return made;
            }();
            return module;
        }

        // The pending error's class and text; clears it.
        std::pair<PyObject *, std::string> takeError()
        {
            // Takes the raised exception object and clears the error indicator. It returns nullptr
            // when no error is pending.
            PyObject *raised = PyErr_GetRaisedException();
            if (!raised) {
                return {nullptr, ""};
            }
            // The class pointer is borrowed, not owned, and is used only for identity comparisons.
            PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(raised));
            PyObject *text = PyObject_Str(raised);
            // The UTF-8 buffer belongs to text, so it is copied into message before text is
            // released.
            std::string message = text ? PyUnicode_AsUTF8(text) : "";
            Py_XDECREF(text);
            Py_DECREF(raised);
            return {type, message};
        }

        PyObject *runPython(const char *code)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            // Py_eval_input accepts a single expression only, which is why the tests' Python code
            // is written as lambdas and tuples. It returns a new reference, or nullptr with an
            // error set.
            return PyRun_String(code, Py_eval_input, globals, globals);
        }

        class ModuleFrame : public PythonTest
        {
        protected:
            // Each test starts with the module already imported.
            ModuleFrame() { vorlenModule(); }
        };

        TEST_F(ModuleFrame, ThrowsBecomeTheirPythonExceptions)
        {
            auto &manager = PyTypeManager::instance();
            struct Case
            {
                const char *what;
                std::function<void()> body;
                PyObject *type;
                // Empty: the full text, which starts "Exception class <name>".
                std::string text;
                const char *class_name;
            };
            // Exceptions that carry a class name become full texts, which start with the class and
            // function and name this file and line. Other exceptions give their plain message. An
            // exception that is not a std::exception gives "Unknown exception".
            const Case cases[] = {
                {"bad address", [] { THROWF(BadAddressException) << "Address 5 not allocated"; },
                 manager.getReferenceError(), "", "vln::BadAddressException"},
                {"class not found", [] { THROWF(ClassNotFoundException) << "Class X not found"; },
                 manager.getClassNotFoundError(), "", "vln::ClassNotFoundException"},
                {"index", [] { THROWF(IndexException) << "Index out of range: 9"; }, PyExc_IndexError, "",
                 "vln::IndexException"},
                {"input", [] { THROWF(InputException) << "Prefix: p not found"; }, PyExc_RuntimeError,
                 "Prefix: p not found", nullptr},
                {"internal", [] { THROWF(InternalException) << "broken"; }, PyExc_RuntimeError, "broken", nullptr},
                {"bad_alloc", [] { throw std::bad_alloc(); }, PyExc_RuntimeError, std::bad_alloc().what(), nullptr},
                {"std", [] { throw std::runtime_error("plain"); }, PyExc_RuntimeError, "plain", nullptr},
                {"other", [] { throw 5; }, PyExc_RuntimeError, "Unknown exception", nullptr},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                // A pending error is replaced by the mapped one.
                PyErr_SetString(PyExc_KeyError, "earlier");
                // The pointer form of runSafe returns nullptr when the body throws.
                PyObject *result = runSafe([&]() -> PyObject * {
                    c.body();
                    Py_RETURN_NONE;
                });
                EXPECT_EQ(nullptr, result);
                // The int form returns -1 when the body throws. Its error is the one read next by
                // takeError.
                int status = runSafe([&]() -> int {
                    c.body();
                    return 0;
                });
                auto [type, text] = takeError();
                EXPECT_EQ(-1, status);
                EXPECT_EQ(c.type, type);
                if (c.class_name) {
                    EXPECT_EQ(0u, text.find(std::string("Exception class ") + c.class_name + " thrown in function "))
                        << text;
                    EXPECT_NE(std::string::npos, text.find("test_module_frame.cpp, line ")) << text;
                } else {
                    EXPECT_EQ(c.text, text);
                }
                // The core's messages end in a newline, as the getMessage comparisons show. The
                // Python text must not.
                EXPECT_NE('\n', text.back()) << "the core's line end is cut off";
            }
        }

        TEST_F(ModuleFrame, AResultWithAPendingErrorFails)
        {
            // A new list. Its reference count is compared after runSafe has handled it.
            PyObject *object = PyList_New(0);
            ASSERT_NE(nullptr, object);
            const auto before = Py_REFCNT(object);
            // The body returns a new reference to the list but leaves an error pending.
            PyObject *result = runSafe([object] {
                Py_INCREF(object);
                PyErr_SetString(PyExc_ValueError, "set by the body");
                return object;
            });
            EXPECT_EQ(nullptr, result);
            // runSafe drops the reference it was handed, so the count is back to its earlier
            // value.
            EXPECT_EQ(before, Py_REFCNT(object)) << "the body's result was released";
            auto [type, text] = takeError();
            EXPECT_EQ(PyExc_ValueError, type);
            EXPECT_EQ("set by the body", text);
            Py_ssize_t length = runSafe([] {
                PyErr_SetString(PyExc_ValueError, "x");
                return Py_ssize_t(3);
            });
            // With an error pending, a Py_ssize_t result becomes -1 as well.
            EXPECT_EQ(-1, length);
            PyErr_Clear();
            // Extra arguments are passed to the body. With no error pending, its result comes back
            // unchanged.
            EXPECT_EQ(4, runSafe([](int a, int b) { return a + b; }, 1, 3));
            Py_DECREF(object);
        }

        TEST_F(ModuleFrame, NestedEntriesOnTheOwningThreadDoNotWait)
        {
            test::Watchdog watchdog("ModuleFrame.NestedEntriesOnTheOwningThreadDoNotWait");
            // The fixture holds the API lock, as an entry's body does.
            PyObject *flags = runPython("__import__('vorlen').build_flags()");
            // In this build, build_flags returns an empty string.
            ASSERT_NE(nullptr, flags);
            EXPECT_STREQ("", PyUnicode_AsUTF8(flags));
            Py_DECREF(flags);
            // An entry called inside an entry on the thread that owns the API lock returns without
            // blocking. The inner result, 3, passes through both.
            PyObject *nested = entry([] { return entry([] { return PyLong_FromLong(3); }); });
            ASSERT_NE(nullptr, nested);
            EXPECT_EQ(3, PyLong_AsLong(nested));
            Py_DECREF(nested);
        }

        TEST_F(ModuleFrame, PythonRunsWhileAThreadWaitsForTheApiLock)
        {
            test::Watchdog watchdog("ModuleFrame.PythonRunsWhileAThreadWaitsForTheApiLock");
            // This thread holds the API lock; a Python thread enters the module and
            // waits for it, which must not keep the interpreter lock from anyone.
            PyObject *started = runPython(
                "(lambda threading, vorlen, time: (globals().__setitem__('done', []), "
                "globals().__setitem__('t', threading.Thread(target=lambda: done.append(vorlen.build_flags()))), "
                "t.start(), [time.sleep(0.01) for _ in range(5)]))"
                "(__import__('threading'), __import__('vorlen'), __import__('time'))");
            ASSERT_NE(nullptr, started);
            Py_DECREF(started);
            // Checks that the thread is still alive, that done is empty, and that the interpreter
            // still evaluates: sum(range(1000)) = 499500.
            PyObject *state = runPython("(t.is_alive(), len(done), sum(range(1000)))");
            ASSERT_NE(nullptr, state);
            EXPECT_EQ(Py_True, PyTuple_GetItem(state, 0)) << "the thread waits for the API lock";
            EXPECT_EQ(0, PyLong_AsLong(PyTuple_GetItem(state, 1)));
            EXPECT_EQ(499500, PyLong_AsLong(PyTuple_GetItem(state, 2)));
            Py_DECREF(state);
            // join() gives the interpreter lock up; the waiter needs the API lock too,
            // which this thread gives up while joining.
            ASSERT_TRUE(PyToolkit::apiLock.isOwnedByThisThread());
            // Without unlocking, join would wait for the thread while the thread waited for this
            // thread's API lock.
            PyToolkit::apiLock.unlock();
            PyObject *joined = runPython("(t.join(), done)[1]");
            // The fixture is handed back holding the API lock, as it held it at the start.
            PyToolkit::apiLock.lock();
            ASSERT_NE(nullptr, joined);
            // Once the lock was free, the thread's single build_flags call completed and appended
            // its result.
            EXPECT_EQ(1, PyList_Size(joined));
            Py_DECREF(joined);
        }

        TEST_F(ModuleFrame, WrappersGiveTheirCoreOrRefuse)
        {
            // Names come back fully qualified with their namespace.
            EXPECT_EQ("vln::test::Probe", getTypeName<Probe>());
            EXPECT_EQ("vln::test::ProbeClass", getTypeName<test::ProbeClass>());
            EXPECT_EQ(&getTypeName<Probe>(), &getTypeName<Probe>()) << "built once";

            // A type of the inline shape, and one of the shared shape.
            using Inline = PyWrapper<Probe>;
            using Shared = PySharedWrapper<Probe>;
            // Static: the interpreter keeps readied types until it finalizes.
            static PyTypeObject inline_type = makeStaticType("ProbeInline", nullptr, sizeof(Inline), allocateOnly);
            // Set before PyType_Ready, so that releasing an instance goes through the wrapper's
            // own release.
            inline_type.tp_dealloc = wrapperDealloc<Inline>;
            static PyTypeObject shared_type = makeStaticType("ProbeShared", nullptr, sizeof(Shared), allocateOnly);
            shared_type.tp_dealloc = wrapperDealloc<Shared>;
            ASSERT_EQ(0, PyType_Ready(&inline_type));
            ASSERT_EQ(0, PyType_Ready(&shared_type));
            // Reset here, because earlier tests may have destroyed Probes.
            Probe::destroyed = 0;

            // Calling the type allocates through allocateOnly, so the wrapper has no core object
            // yet.
            PyObject *blank = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&inline_type));
            ASSERT_NE(nullptr, blank);
            auto *wrapper = reinterpret_cast<Inline *>(blank);
            EXPECT_EQ(reinterpret_cast<char *>(blank) + sizeof(PyObject),
                      reinterpret_cast<char *>(wrapper->m_storage)) << "the core object follows the header";
            PyObject *refused = runSafe([wrapper]() -> PyObject * { return PyLong_FromLong(wrapper->ext().value); });
            EXPECT_EQ(nullptr, refused);
            // Reading the core of a blank wrapper is refused inside runSafe and surfaces as this
            // error text.
            EXPECT_EQ("Object instance inaccessible", takeError().second);
            Py_DECREF(blank);
            EXPECT_EQ(0, Probe::destroyed) << "a blank wrapper runs no destructor";

            // tp_alloc followed by makeNew builds the core in the wrapper's storage, and releasing
            // the wrapper destroys it.
            PyObject *made = inline_type.tp_alloc(&inline_type, 0);
            reinterpret_cast<Inline *>(made)->makeNew().value = 11;
            EXPECT_EQ(11, reinterpret_cast<Inline *>(made)->modifyExt().value);
            Py_DECREF(made);
            EXPECT_EQ(1, Probe::destroyed);

            PyObject *shared = shared_type.tp_alloc(&shared_type, 0);
            auto *holder = reinterpret_cast<Shared *>(shared);
            auto core = std::make_shared<Probe>();
            // The wrapper shares ownership: the use count is 2 while it holds the core and 1 after
            // reset.
            holder->set(core);
            EXPECT_EQ(core, holder->ext());
            EXPECT_EQ(2, core.use_count());
            holder->reset();
            EXPECT_EQ(1, core.use_count());
            for (int modify = 0; modify < 2; ++modify) {
                // After reset, both ext and modifyExt refuse with the same RuntimeError.
                PyObject *result = runSafe([holder, modify]() -> PyObject * {
                    return PyLong_FromLong(modify ? holder->modifyExt()->value : holder->ext()->value);
                });
                EXPECT_EQ(nullptr, result);
                auto [type, text] = takeError();
                EXPECT_EQ(PyExc_RuntimeError, type);
                EXPECT_EQ("Instance of type: vln::test::Probe is no longer accessible", text);
            }
            Py_DECREF(shared);
            EXPECT_EQ(1, Probe::destroyed) << "releasing an expired wrapper frees only the Python object";
            EXPECT_EQ(1, core.use_count());
        }

        TEST_F(ModuleFrame, UnwrappingRefusesTheWrongKind)
        {
            auto &manager = PyTypeManager::instance();
            // Each of these three calls makes the right kind of object but with no core, like the
            // blank wrapper above.
            PyObject *dict = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&DictObjectType));
            PyObject *other_dict = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&UnregisteredDictObjectType));
            PyObject *index = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&IndexObjectType));
            // A subtype made in C: Python code cannot subclass the module's types.
            // Static: the interpreter keeps readied types until it finalizes.
            static PyTypeObject sub_index = makeStaticType("SubIndex", nullptr, IndexObjectType.tp_basicsize, allocateOnly);
            // The base must be set before PyType_Ready, so that the new type inherits from the
            // Index type.
            sub_index.tp_base = &IndexObjectType;
            ASSERT_EQ(0, PyType_Ready(&sub_index));
            PyObject *derived = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&sub_index));
            ASSERT_TRUE(dict && other_dict && index && derived);

            // checkExact accepts only the exact type. checkSubtype accepts the type itself and any
            // subtype.
            EXPECT_EQ(dict, PyTypeManager::checkExact(dict, DictObjectType, refusal::DICT));
            EXPECT_EQ(derived, PyTypeManager::checkSubtype(derived, IndexObjectType, refusal::INDEX));
            EXPECT_EQ(index, PyTypeManager::checkSubtype(index, IndexObjectType, refusal::INDEX));
            struct Refusal
            {
                std::function<void()> unwrap;
                const char *text;
            };
            PyObject *five = PyLong_FromLong(5);
            PyObject *proxy_of_five = WeakProxy_new(five);
            // Each refusal throws InputException. checkExact refuses a subtype. extractDict
            // refuses the unregistered Dict type. A weak proxy to an int is not a memo.
            const Refusal refusals[] = {
                {[&] { PyTypeManager::checkExact(derived, IndexObjectType, refusal::INDEX); }, "Expected an Index object"},
                {[&] { PyTypeManager::extractDict(other_dict); }, "Expected a Dict object"},
                {[&] { PyTypeManager::extractMutableDict(index); }, "Expected a Dict object"},
                {[&] { PyTypeManager::extractIndex(dict); }, "Expected an Index object"},
                {[&] { PyTypeManager::extractMutableIndex(five); }, "Expected an Index object"},
                {[&] { PyTypeManager::extractList(five); }, "Expected a list object"},
                {[&] { PyTypeManager::extractMutableList(dict); }, "Expected a list object"},
                {[&] { PyTypeManager::extractSet(dict); }, "Expected a set object"},
                {[&] { PyTypeManager::extractMutableSet(five); }, "Expected a set object"},
                {[&] { PyTypeManager::extractTuple(five); }, "Expected a Tuple object"},
                {[&] { PyTypeManager::extractMutableTuple(dict); }, "Expected a Tuple object"},
                {[&] { PyTypeManager::extractMutableByteArray(five); }, "Expected a vln.BytesArray object"},
                {[&] { PyTypeManager::extractTagSet(five); }, "Expected a TagSet object"},
                {[&] { PyTypeManager::extractFieldDef(dict); }, "Expected a FieldDef object"},
                {[&] { PyTypeManager::extractConstClass(five); }, "Expected a Class object"},
                {[&] { manager.extractMemo(five); }, "Expected a memo object"},
                {[&] { manager.extractMemo(proxy_of_five); }, "Expected a memo object"},
                {[&] { manager.extractMutableObject(proxy_of_five); }, "Expected a memo object"},
            };
            for (const auto &r : refusals) {
                try {
                    r.unwrap();
                    ADD_FAILURE() << "not refused: " << r.text;
                } catch (const InputException &e) {
                    EXPECT_EQ(std::string(r.text) + "\n", e.getMessage());
                }
            }
            // The non-throwing lookup returns nullptr for anything that is not a memo, and a proxy
            // to one is no exception.
            EXPECT_EQ(nullptr, manager.tryExtractObject(five));
            EXPECT_EQ(nullptr, manager.tryExtractObject(proxy_of_five));
            // The right kind made by calling the type carries no core object.
            const std::function<void()> blanks[] = {
                [&] { PyTypeManager::extractDict(dict); },
                [&] { PyTypeManager::extractIndex(index); },
                [&] { PyTypeManager::extractMutableIndex(derived); },
            };
            // The right kind with no core throws InternalException rather than InputException.
            for (const auto &unwrap : blanks) {
                EXPECT_THROW(unwrap(), InternalException);
            }
            // The module's types carry their codes, by exact type.
            EXPECT_EQ(TypeId::VLN_DICT, getTypeId(dict));
            // Type codes are looked up by exact type, so neither the subtype nor the unregistered
            // Dict has a code.
            EXPECT_EQ(TypeId::VLN_INDEX, getTypeId(index));
            EXPECT_EQ(TypeId::VLN_WEAK_PROXY, getTypeId(proxy_of_five));
            EXPECT_EQ(std::nullopt, getTypeIdOpt(other_dict)) << "the second Dict has no code";
            EXPECT_EQ(std::nullopt, getTypeIdOpt(derived)) << "codes are by exact type";
            // Every listed code maps to its type object and back again.
            const std::pair<TypeId, PyTypeObject *> back[] = {
                {TypeId::VLN_LIST, &ListObjectType},         {TypeId::VLN_TAG, &TagObjectType},
                {TypeId::VLN_TAG_SET, &TagSetType},          {TypeId::VLN_CLASS, &ClassObjectType},
                {TypeId::OBJECT_ITERABLE, &ObjectIterableType}, {TypeId::OBJECT_ITERATOR, &ObjectIteratorType},
                {TypeId::VLN_BYTES_ARRAY, &ByteArrayObjectType}, {TypeId::VLN_ENUM, &EnumObjectType},
                {TypeId::VLN_ENUM_VALUE, &EnumValueObjectType}, {TypeId::VLN_ENUM_VALUE_REPR, &EnumValueReprObjectType},
                {TypeId::VLN_FIELD_DEF, &FieldDefObjectType}, {TypeId::VLN_WEAK_PROXY, &WeakProxyType},
                {TypeId::MEMO_EXPIRED_REF, &MemoExpiredRefType}, {TypeId::VLN_SET, &SetObjectType},
                {TypeId::VLN_TUPLE, &TupleObjectType},        {TypeId::VLN_DICT, &DictObjectType},
                {TypeId::VLN_INDEX, &IndexObjectType},
            };
            for (const auto &[code, type] : back) {
                // Returns a new reference, released right after the comparison.
                PyObject *found = getTypeObject(code);
                EXPECT_EQ(reinterpret_cast<PyObject *>(type), found) << static_cast<int>(code);
                Py_XDECREF(found);
                // The type object itself maps to the same code as its instances.
                EXPECT_EQ(code, getTypeId(type));
            }
            for (PyObject *object : {dict, other_dict, index, derived, five, proxy_of_five}) {
                Py_DECREF(object);
            }
        }

        TEST_F(ModuleFrame, MemoAndEnumRegistries)
        {
            auto &manager = PyTypeManager::instance();
            PyObject *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
            try {
                // int is not registered, so the lookup throws an InputException that names the
                // type.
                manager.getMemoTypeDecoration(&PyLong_Type);
                ADD_FAILURE() << "int is no memo type";
            } catch (const InputException &e) {
                EXPECT_EQ("Not a registered memo type: int\n", e.getMessage());
            }
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            // A new class made at run time, in a module other than vorlen.
            PyObject *made = PyRun_String("type('Ledger', (), {'__module__': 'app.books'})", Py_eval_input, globals,
                                          globals);
            ASSERT_NE(nullptr, made);
            auto *ledger = reinterpret_cast<PyTypeObject *>(made);
            EXPECT_FALSE(manager.isMemoType(ledger));
            MemoTypeDecoration decoration;
            decoration.info.fixture_uuid = 42;
            // Registers the class under a name, together with its decoration.
            manager.addMemoType(ledger, "books/Ledger", std::move(decoration));
            EXPECT_TRUE(manager.isMemoType(ledger));
            EXPECT_EQ(ledger, manager.findMemoType("books/Ledger"));
            // Through the module's seam, the type codes know it now.
            EXPECT_EQ(TypeId::MEMO_TYPE, getTypeId(made));
            PyObject *entry = PyObject_CallNoArgs(made);
            ASSERT_NE(nullptr, entry);
            // An instance of a registered memo type gets the memo-object code.
            EXPECT_EQ(TypeId::MEMO_OBJECT, getTypeId(entry));
            Py_DECREF(entry);
            int visits = 0;
            // Other memo types may already be registered, so the test only requires at least one
            // visit to this one.
            manager.forEachMemoType([&](PyTypeObject *type) { visits += type == ledger; });
            EXPECT_GE(visits, 1);
            EXPECT_EQ(42u, manager.getMemoTypeDecoration(ledger).info.fixture_uuid);
            manager.close();
            // After close, the registered type's decoration reads back with a fixture_uuid of 0.
            EXPECT_EQ(0u, manager.getMemoTypeDecoration(ledger).info.fixture_uuid) << "close forgets resolved prefixes";
            EXPECT_FALSE(manager.isMemoBaseType(ledger));
            // Importing the module registered its memo base type, the type object of
            // code 100; a type of the same name made elsewhere is not it.
            PyObject *base_made = PyRun_String("type('MemoBase', (), {'__module__': 'vorlen'})", Py_eval_input,
                                               globals, globals);
            ASSERT_NE(nullptr, base_made);
            EXPECT_FALSE(manager.isMemoBaseType(reinterpret_cast<PyTypeObject *>(base_made)));
            // Returns a new reference, released after the checks below.
            PyObject *base = manager.getMemoBaseType();
            EXPECT_NE(base_made, base);
            EXPECT_TRUE(manager.isMemoBaseType(reinterpret_cast<PyTypeObject *>(base)));
            EXPECT_STREQ("vorlen.MemoBase", reinterpret_cast<PyTypeObject *>(base)->tp_name);
            // The type object for the memo-object code is the same object as the memo base type.
            PyObject *for_100 = getTypeObject(TypeId::MEMO_OBJECT);
            EXPECT_EQ(base, for_100);
            Py_XDECREF(for_100);
            Py_DECREF(base);
            Py_DECREF(base_made);

            // The enum is registered and looked up by this definition.
            object_model::EnumDef def;
            def.m_name = "Colour";
            def.m_module_name = "app.paint";
            def.m_type_id = "paint/Colour";
            PyObject *enum_object = PyUnicode_FromString("the enum");
            // Nothing is registered under the definition yet.
            EXPECT_EQ(nullptr, manager.findEnum(def));
            manager.addEnum(enum_object, def);
            // findEnum returns a new reference or nullptr, so the result is released with
            // Py_XDECREF.
            PyObject *found = manager.findEnum(def);
            EXPECT_EQ(enum_object, found);
            Py_XDECREF(found);
            try {
                // Adding a second time under the same definition is refused.
                manager.addEnum(enum_object, def);
                ADD_FAILURE() << "a taken name is refused";
            } catch (const InputException &e) {
                EXPECT_EQ(0u, e.getMessage().find("Enum with name '")) << e.getMessage();
                EXPECT_NE(std::string::npos, e.getMessage().find("' already exists"));
            }
            Py_DECREF(enum_object);
            (void)int_type;
            // The registries keep their types for the life of the process.
            Py_DECREF(made);
            // Releases the second class made here. Ledger stays registered for the life of the
            // process.
            Py_DECREF(base_made);
        }

        TEST_F(ModuleFrame, ExpiredReferencesRefuseEveryAttribute)
        {
            // Example: (5 << 14) | 3 = 81923. getAddress drops the low 14 bits and gives 5, while
            // the unique address keeps the 3.
            PyObject *ref = MemoExpiredRef_new(9, (5u << 14) | 3u);
            ASSERT_NE(nullptr, ref);
            EXPECT_TRUE(MemoExpiredRef_Check(ref));
            EXPECT_EQ(5u, reinterpret_cast<MemoExpiredRef *>(ref)->getAddress());
            EXPECT_EQ((5u << 14) | 3u, reinterpret_cast<MemoExpiredRef *>(ref)->getUniqueAddress());
            PyObject *error = PyTypeManager::instance().getReferenceError();
            // Getting, setting and deleting any attribute fails with the reference error, and that
            // includes __class__ and __dict__.
            for (const char *name : {"x", "__class__", "__dict__"}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(nullptr, PyObject_GetAttrString(ref, name));
                auto [type, text] = takeError();
                EXPECT_EQ(error, type);
                EXPECT_EQ("Memo instance expired", text);
                EXPECT_EQ(-1, PyObject_SetAttrString(ref, name, Py_None));
                EXPECT_EQ("Memo instance expired", takeError().second);
                EXPECT_EQ(-1, PyObject_DelAttrString(ref, name));
                EXPECT_EQ(error, takeError().first);
            }
            // The C-level type stays readable even though __class__ is refused.
            EXPECT_EQ(&MemoExpiredRefType, Py_TYPE(ref));
            PyObject *text = PyObject_Repr(ref);
            ASSERT_NE(nullptr, text);
            // repr is the default form, because it does not go through attribute lookup.
            EXPECT_EQ(0u, std::string(PyUnicode_AsUTF8(text)).find("<MemoExpiredRef object at "));
            Py_DECREF(text);
            // The module's expired function returns True for this reference.
            PyObject *expired = PyObject_CallMethod(vorlenModule(), "expired", "O", ref);
            EXPECT_EQ(Py_True, expired);
            Py_XDECREF(expired);
            PyObject *types = PyObject_GetAttrString(vorlenModule(), "types");
            // The module's types namespace does not expose this type.
            EXPECT_EQ(0, PyObject_HasAttrStringWithError(types, "MemoExpiredRef"));
            Py_XDECREF(types);
            Py_DECREF(ref);
        }

        TEST_F(ModuleFrame, StringOrBytesArguments)
        {
            PyObject *text = PyUnicode_FromString("p");
            PyObject *bytes = PyBytes_FromString("q");
            PyObject *number = PyLong_FromLong(5);
            // Returns the UTF-8 text of a str or the bytes of a bytes object.
            EXPECT_STREQ("p", getStringOrBytesArg(text, "find", "prefix"));
            EXPECT_STREQ("q", getStringOrBytesArg(bytes, "find", "prefix"));
            // Any other type returns nullptr and sets a TypeError whose message names the function
            // and the argument.
            EXPECT_EQ(nullptr, getStringOrBytesArg(number, "find", "prefix"));
            auto [type, message] = takeError();
            EXPECT_EQ(PyExc_TypeError, type);
            EXPECT_EQ("find() argument 'prefix' must be str or bytes, not int", message);
            Py_DECREF(text);
            Py_DECREF(bytes);
            Py_DECREF(number);
        }

    }
}
