/* Stand-in: the IoLib function the consumer example calls. */
#ifndef EDK2_STANDIN_IO_LIB_H_
#define EDK2_STANDIN_IO_LIB_H_

UINT8 EFIAPI IoWrite8 (UINTN Port, UINT8 Value);

#endif
