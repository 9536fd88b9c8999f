/*
 * Builds the library's search block from the tool's configuration: a filter held in the object and
 * a configuration pointing to it, valid only while the object stays where it is.
 */
#include "GadgetFilter.h"

#include <cstring>

namespace {

// Bounded copy into a filter field: at most 31 bytes of whole characters, always terminated.
void CopyField(char (&szDest)[32], const std::string& strSource) {
    std::memset(szDest, 0, sizeof(szDest));
    _mbsnbcpy(reinterpret_cast<unsigned char*>(szDest),
              reinterpret_cast<const unsigned char*>(strSource.c_str()), sizeof(szDest) - 1);
    szDest[sizeof(szDest) - 1] = '\0';
}

}  // namespace

C_GadgetFilter::C_GadgetFilter(const tagToolConfig& config) : m_filter(), m_config() {
    m_filter.nOption1 = 1;
    // Identity matching needs both strings; with either empty the filter's fields stay zeroed.
    m_filter.bMatchIdentity = !config.strVendor.empty() && !config.strProduct.empty();
    if (m_filter.bMatchIdentity) {
        CopyField(m_filter.szVendor, config.strVendor);
        CopyField(m_filter.szProduct, config.strProduct);
    }
    m_config.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    m_config.nSearchParam = 1;
    m_config.pFilter = &m_filter;
}
