brivo_add_fuzzer(rtmp_amf0 LIBS brivo_rtmp)
