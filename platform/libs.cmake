# shm_open lives in librt on older C libraries; iconv and flock are in libc.
find_library(PARLA_RT_LIBRARY rt)
if(PARLA_RT_LIBRARY)
  target_link_libraries(parla_platform PUBLIC ${PARLA_RT_LIBRARY})
endif()
