# Domain names in links go through ICU's UTS #46 processing.
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(veltrin_lib PUBLIC ICU::uc)
