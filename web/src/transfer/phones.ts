// Which connected phone gives and which receives: plain functions over the
// device list and the placeholder counts of the phones already read.
import type { DeviceApp, DeviceInfo } from "../bridge";
import { isPlaceholderApp } from "./purchaseAccount";

export interface PhoneRoles {
  sourceId: string;
  targetId: string;
  manual: boolean;
}

export interface PhoneScan {
  device: DeviceInfo;
  apps: DeviceApp[];
}

export interface ScanState {
  loading: boolean;
  error?: string;
}

export const NO_ROLES: PhoneRoles = { sourceId: "", targetId: "", manual: false };

// Ranks product types by age; the odd members of a family sit between families.
export function modelGeneration(productType: string | null | undefined): number | null {
  const m = /^iPhone(\d+),(\d+)$/.exec(productType ?? "");
  if (!m) return null;
  const major = Number(m[1]);
  const minor = Number(m[2]);
  if (major === 14) return minor >= 7 ? 15 : minor === 6 ? 14.5 : 14;
  if (major === 15) return minor >= 4 ? 16 : 15;
  if (major === 17 && minor === 5) return 17.5;
  return major;
}

export function placeholderCounts(scans: Record<string, PhoneScan>): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [udid, scan] of Object.entries(scans)) out[udid] = scan.apps.filter(isPlaceholderApp).length;
  return out;
}

export function assignRoles(roles: PhoneRoles, devices: readonly DeviceInfo[], counts: Record<string, number>): PhoneRoles {
  const listed = (id: string) => id !== "" && devices.some((d) => d.udid === id);
  const manual = roles.manual && (listed(roles.sourceId) || listed(roles.targetId));
  let sourceId = listed(roles.sourceId) ? roles.sourceId : "";
  let targetId = listed(roles.targetId) ? roles.targetId : "";
  const free = () => devices.find((d) => d.udid !== sourceId && d.udid !== targetId)?.udid ?? "";
  if (!sourceId) sourceId = free();
  if (!targetId) targetId = free();
  if (!manual) {
    const accessible = devices.filter((d) => d.accessible);
    if (accessible.length === 1 && (counts[accessible[0].udid] ?? 0) > 0) {
      return { sourceId: "", targetId: accessible[0].udid, manual: false };
    }
    if (sourceId && targetId) {
      const cs = counts[sourceId];
      const ct = counts[targetId];
      if (cs !== undefined && ct !== undefined && cs !== ct) {
        return cs > ct ? { sourceId: targetId, targetId: sourceId, manual: false } : { sourceId, targetId, manual: false };
      }
      const model = (id: string) => devices.find((d) => d.udid === id)?.model;
      const gs = modelGeneration(model(sourceId));
      const gt = modelGeneration(model(targetId));
      if (gs !== null && gt !== null && gs > gt) [sourceId, targetId] = [targetId, sourceId];
    }
  }
  return { sourceId, targetId, manual };
}

export const swapRoles = (roles: PhoneRoles): PhoneRoles => ({ sourceId: roles.targetId, targetId: roles.sourceId, manual: true });

export function chooseSingleRole(roles: PhoneRoles, role: "source" | "target"): PhoneRoles {
  const udid = roles.sourceId || roles.targetId;
  return role === "source" ? { sourceId: udid, targetId: "", manual: true } : { sourceId: "", targetId: udid, manual: true };
}

export type PhoneStatus = "untrusted" | "error" | "reading" | "ready";

export function phoneStatus(device: DeviceInfo, apps: readonly DeviceApp[] | null | undefined, scan: ScanState | undefined): { status: PhoneStatus; error?: string } {
  if (!device.accessible) return { status: "untrusted" };
  if (scan?.error) return { status: "error", error: scan.error };
  if (scan?.loading || !apps) return { status: "reading" };
  return { status: "ready" };
}

export function showsRoleChooser(roles: PhoneRoles, apps: readonly DeviceApp[] | null | undefined, status: PhoneStatus): boolean {
  return status === "ready" && !roles.manual && !(apps ?? []).some(isPlaceholderApp);
}

// The next wait of the locked-phone re-probe: 5, 10, 20, 30, 30 … seconds.
export const nextProbeDelay = (delay: number): number => Math.min(delay * 2, 30000);
