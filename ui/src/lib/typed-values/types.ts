// The wire records the value editors read and write, under the names the editors use. The
// records themselves are the back end's, defined once in lib/wire.
export type {
  DeclaredTypeDescriptorDto,
  DeclaredTypeKind,
  DeclaredTypeMemberDto,
  DeclaredTypeStatus,
  StructuredTypeCapabilityDto,
  TableTypeCapabilitiesDto,
  TableValueDto,
  TypeCapabilityStateDto,
  TypedMutationValueDto,
  TypeEditorTier,
  TypeRuntimeTransport,
} from "../wire";
export type { ScalarValueDto as ScalarCell, TypeCapabilityState as CapabilityState } from "../wire";
