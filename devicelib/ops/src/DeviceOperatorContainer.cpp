// Containers and the container cache.
#include <zimo/CDeviceOperator.h>

#include "OperatorTrace.h"

HRESULT CDeviceOperator::EnumContainer(char* pszContainerNames, unsigned* pnSize) {
  (void)pszContainerNames;
  (void)pnSize;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::CreateContainer(const char* pszContainerName) {
  (void)pszContainerName;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::DeleteContainer(const char* pszContainerName) {
  (void)pszContainerName;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::ReadContainer(ZI_CONTAINER* pContainer, BOOL bFromMemoryOnly) {
  (void)pContainer;
  (void)bFromMemoryOnly;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::GetContainerInfo(const char* pszContainerName, BYTE byKeySpec, BYTE* pbyAlgID, WORD* pwKeyID, WORD* pwKeyID2, BOOL bFromMemoryOnly) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)pbyAlgID;
  (void)pwKeyID;
  (void)pwKeyID2;
  (void)bFromMemoryOnly;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::UpdateContainerKeyType(const char* pszContainerName, BYTE byKeySpec, BYTE byAlgID) {
  (void)pszContainerName;
  (void)byKeySpec;
  (void)byAlgID;
  return ZI_ERR_NOT_SUPPORTED;
}

HRESULT CDeviceOperator::UpdateContainerCertFlag(const char* pszContainerName, BYTE byKeySpec) {
  (void)pszContainerName;
  (void)byKeySpec;
  return ZI_ERR_NOT_SUPPORTED;
}

