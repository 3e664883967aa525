// Marks which listed applications the target phone already holds.

export interface TargetApp {
  bundleId: string;
  version?: string | null;
  isPlaceholder?: boolean;
  isDemoted?: boolean;
}

export interface Marked {
  installed: boolean | null;
  differentVersion: boolean;
}

export function markInstalledOnTarget<T extends { bundleId: string; version?: string | null }>(
  apps: readonly T[],
  targetApps: readonly TargetApp[] | null,
): (T & Marked)[] {
  if (targetApps === null) return apps.map((app) => ({ ...app, installed: null, differentVersion: false }));
  // A placeholder or a demoted (offloaded) entry is not an installed application.
  const present = new Map<string, TargetApp>();
  for (const t of targetApps) if (!t.isPlaceholder && !t.isDemoted && !present.has(t.bundleId)) present.set(t.bundleId, t);
  return apps.map((app) => {
    const on = present.get(app.bundleId);
    return { ...app, installed: on !== undefined, differentVersion: on !== undefined && on.version !== app.version };
  });
}
