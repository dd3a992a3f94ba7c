/*
 * Chooses, for a field described in the send tables, the decoder that readValue later uses to
 * consume its bits. valueDecoder tries the plain types first, then the float, vector and angle
 * types whose reading depends on the encoder and width, and finally lets certain names and
 * encoders override the result. A quantized float is appended to the caller's list and the decoder
 * keeps its index, so that same list must be given to readValue and must not be reordered.
 */
#include "demo/field_decoder.h"

#include <algorithm>

namespace brivo::demo {

namespace {

// The decoder of a base type that needs no field parameters; false when the
// type is not one of them.
bool plainDecoder(std::string_view t, FieldDecoder& d) {
  // Types sent as an unsigned varint. They are compared by exact name, so a type missing here
  // gives false and leaves d untouched for the caller to go on.
  static constexpr std::string_view kVarints[] = {"uint16",
                                                  "uint32",
                                                  "uint8",
                                                  "color32",
                                                  "CGameSceneNodeHandle",
                                                  "Color",
                                                  "CUtlStringToken",
                                                  "HSequence",
                                                  "AttachmentHandle_t",
                                                  "CEntityIndex",
                                                  "MoveCollide_t",
                                                  "MoveType_t",
                                                  "RenderMode_t",
                                                  "RenderFx_t",
                                                  "SolidType_t",
                                                  "SurroundingBoundsType_t",
                                                  "ModelConfigHandle_t",
                                                  "NPC_STATE",
                                                  "StanceType_t",
                                                  "AbilityPathType_t",
                                                  "WeaponState_t",
                                                  "DoorState_t",
                                                  "RagdollBlendDirection",
                                                  "BeamType_t",
                                                  "BeamClipStyle_t",
                                                  "EntityDisolveType_t",
                                                  "tablet_skin_state_t",
                                                  "CSWeaponMode",
                                                  "ESurvivalSpawnTileState",
                                                  "SpawnStage_t",
                                                  "ESurvivalGameRuleDecision_t",
                                                  "RelativeDamagedDirection_t",
                                                  "CSPlayerState",
                                                  "MedalRank_t",
                                                  "CSPlayerBlockingUseAction_t",
                                                  "MoveMountingAmount_t",
                                                  "QuestProgress::Reason"};
  // Components share the Bool reading: a single bit in the stream.
  if (t == "bool" || isComponent(t)) {
    d.kind = FieldKind::Bool;
  } else if (t == "char" || t == "CUtlString" || t == "CUtlSymbolLarge" || t == "CGlobalSymbol") {
    d.kind = FieldKind::String;
  } else if (t == "int8" || t == "int16" || t == "int32" || t == "int64") {
    d.kind = FieldKind::Signed;
  } else if (t == "CUtlBinaryBlock") {
    d.kind = FieldKind::Blob;
  } else if (t == "GameTime_t" || t == "Quaternion" || t == "CTransform") {
    d.kind = FieldKind::Float32;
  } else {
    for (auto v : kVarints)
      if (t == v) {
        d.kind = FieldKind::Varint;
        return true;
      }
    return false;
  }
  return true;
}

// The float decoder a field's encoder, width and range choose.
FieldDecoder floatDecoder(const FieldDesc& f, std::vector<QuantizedFloat>& quantized) {
  // The name test comes first, so a simulation time is read as a varint whatever its encoder or
  // width. Widths outside 1 to 31 mean a raw 32-bit float.
  FieldDecoder d;
  if (f.name == "m_flSimulationTime" || f.name == "m_flAnimTime") {
    d.kind = FieldKind::SimTime;
  } else if (f.encoder == "coord") {
    d.kind = FieldKind::Coord;
  } else if (f.bits <= 0 || f.bits >= 32) {
    d.kind = FieldKind::Float32;
  } else {
    d.kind = FieldKind::Quantized;
    // The index is taken before push_back: with 5 entries in the list, the new one gets q = 5.
    d.q = uint16_t(quantized.size());
    quantized.push_back(quantizeFloat(f.bits, uint32_t(f.flags), f.low, f.high));
  }
  return d;
}

// Asks floatDecoder how one component is read, then picks the matching vector kind. The components
// of a quantized vector share one entry of the list.
FieldDecoder vectorDecoder(const FieldDesc& f, int n, std::vector<QuantizedFloat>& quantized) {
  FieldDecoder d;
  // Returned before n is set, as readValue needs no component count for a packed normal.
  if (n == 3 && f.encoder == "normal") {
    d.kind = FieldKind::VecNormal;
    return d;
  }
  FieldDecoder one = floatDecoder(f, quantized);
  d.n = uint8_t(n);
  if (one.kind == FieldKind::Coord) {
    d.kind = FieldKind::VecCoord;
  } else if (one.kind == FieldKind::Quantized) {
    d.kind = FieldKind::VecQuantized;
    d.q = one.q;
  } else {
    d.kind = FieldKind::VecNoscale;
  }
  return d;
}

}  // namespace

// The later steps win: a name override replaces what the type chose, and an encoder override
// replaces both. A decoder that is wrong by a single bit would shift every value after it in the
// entity data.
FieldDecoder valueDecoder(const FieldDesc& f, const TypeName& t,
                          std::vector<QuantizedFloat>& quantized) {
  FieldDecoder d;
  // Returned before the overrides, so neither its type nor its encoder plays a part.
  if (f.name == "m_iClip1") return d;  // a varint
  if (!plainDecoder(t.base, d)) {
    // For a container the type in its brackets decides, so the decoder is that of one element: a
    // generic of float32 goes to floatDecoder. The base is tried first, so a plain base type never
    // gets here.
    std::string_view n = t.generic.empty() ? t.base : splitType(t.generic).base;
    if (n == "float32" || n == "CNetworkedQuantizedFloat") {
      d = floatDecoder(f, quantized);
    } else if (n == "Vector" || n == "VectorWS") {
      d = vectorDecoder(f, 3, quantized);
    } else if (n == "Vector2D") {
      d = vectorDecoder(f, 2, quantized);
    } else if (n == "Vector4D") {
      d = vectorDecoder(f, 4, quantized);
    } else if (n == "uint64" || n == "CStrongHandle" || n == "CEntityHandle") {
      // Only the encoder tells eight raw bytes from a varint of 1 to 10 bytes.
      d.kind = f.encoder == "fixed64" ? FieldKind::Fixed64 : FieldKind::Varint;
    } else if (n == "QAngle") {
      if (f.name == "m_angEyeAngles") {
        d.kind = FieldKind::Angles;
        // 32 bits for each of the three angles, 96 in all, whatever width the field states.
        d.n = 32;
      } else if (f.bits != 0) {
        d.kind = FieldKind::Angles;
        // Keeps the width within what n is meant to hold: 40 becomes 32, and a negative width
        // becomes 0, which reads nothing.
        d.n = uint8_t(std::clamp(f.bits, 0, 32));
      } else {
        // With no width given, three presence bits say which angles follow as coords.
        d.kind = FieldKind::AnglesCoord;
      }
    } else if (!plainDecoder(n, d)) {
      // Types known to neither list are read as varints.
      d.kind = FieldKind::Varint;
    }
  }
  // These names replace the decoder found above. A quantized entry already appended for the field
  // stays in the list, unused, so that the other indices hold.
  if (f.name == "m_PredFloatVariables" || f.name == "m_OwnerOnlyPredNetFloatVariables") {
    d = {FieldKind::Float32, 0, 0};
  } else if (f.name == "m_OwnerOnlyPredNetVectorVariables" || f.name == "m_PredVectorVariables") {
    d = {FieldKind::VecNoscale, 3, 0};
  }
  // Needs no n, since readValue skips a fixed 20 bits for each angle present.
  if (f.encoder == "qangle_precise") d = {FieldKind::AnglesFine, 0, 0};
  if (f.encoder == "fixed8") {
    // One raw byte, sign-extended for signed types (only the bits matter here).
    d = {FieldKind::Fixed8, 0, 0};
  }
  return d;
}

}  // namespace brivo::demo
