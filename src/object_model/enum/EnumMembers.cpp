// Enum values as stored members: the member word is the value's stored word
// (enum uid and value uid) in the owner's prefix. A value of another prefix is
// carried over to the owner's enum of the same definition, a stand-in resolved
// in the owner's prefix; either may create the enum there. Nothing is counted:
// enum records live as long as their prefix.
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/ResourceManager.hpp"

namespace vln::object_model
{

    namespace
    {
        std::uint64_t convertEnumValue(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass, AccessFlags)
        {
            auto get = python::moduleServices().getEnumValue;
            const EnumValue *enum_value = get ? get(value) : nullptr;
            if (!enum_value) {
                THROWF(InputException) << "Expected an EnumValue object";
            }
            if (enum_value->m_fixture_uuid == owner->getUUID()) {
                return enum_value->getUID().asULong();
            }
            return owner->getResources().select<EnumFactory>().migrateEnumValue(*enum_value).getUID().asULong();
        }

        std::uint64_t convertEnumValueRepr(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                           AccessFlags)
        {
            auto get = python::moduleServices().getEnumValueRepr;
            const EnumValueRepr *repr = get ? get(value) : nullptr;
            if (!repr) {
                THROWF(InputException) << "Expected an EnumValueRepr object";
            }
            return owner->getResources().select<EnumFactory>().getEnumValue(*repr).getUID().asULong();
        }

        PyObject *loadEnumValue(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t, AccessFlags)
        {
            const EnumValue_UID uid(value);
            return owner->getResources().select<EnumFactory>().getEnumByUID(uid.m_enum_uid)->getLangValue(uid);
        }

        void releaseEnumValue(const swine_ptr<Fixture> &, std::uint64_t) {}
    }

    void registerEnumMembers()
    {
        static const bool registered = [] {
            registerMemberConverter(TypeId::VLN_ENUM_VALUE, convertEnumValue);
            registerMemberConverter(TypeId::VLN_ENUM_VALUE_REPR, convertEnumValueRepr);
            registerMemberLoader(StorageClass::VLN_ENUM_VALUE, loadEnumValue);
            registerMemberReleaser(StorageClass::VLN_ENUM_VALUE, releaseEnumValue);
            return true;
        }();
        (void)registered;
    }

}
