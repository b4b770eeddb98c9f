// Every text of the console, in French and in English, and the formats of dates and numbers.
// An entry is a string with {name} slots, or {one, other} chosen by the {count} parameter.

export const LANGUAGES = ['fr', 'en'];
const STORAGE_KEY = 'vigilon.lang';

const fr = {
  'lang.fr': 'Français',
  'lang.en': 'English',

  'error.network': 'Le serveur ne répond pas. Vérifiez la connexion et réessayez.',
  'error.status': 'Le serveur a répondu par une erreur ({status}).',

  'boot.title': 'Console Vigilon',
  'boot.unreachable': 'Impossible de joindre le serveur : {error}',

  'common.cancel': 'Annuler',
  'common.save': 'Enregistrer',
  'common.edit': 'Modifier',
  'common.delete': 'Supprimer',
  'common.retry': 'Réessayer',
  'common.loading': 'Chargement…',
  'common.more': 'Afficher les plus anciennes',
  'common.notFound': 'Page introuvable',
  'common.notFoundText': 'Cette adresse ne correspond à aucune page de la console.',
  'common.toConsole': 'Retour à la console',
  'common.forbidden': 'Votre rôle ne donne pas accès à cette page.',
  'common.viewFailed': 'Cette page n’a pas pu s’afficher : {error}',

  'role.administrator': 'Administrateur',
  'role.sender': 'Émetteur',
  'role.reader': 'Lecteur',

  'header.navigation': 'Navigation principale',
  'header.language': 'Langue',
  'header.logout': 'Se déconnecter',
  'header.logoutFailed': 'La déconnexion a échoué : {error}',
  'header.online': {one: 'poste en ligne', other: 'postes en ligne'},
  'header.onlineOfKnown': '{count} en ligne sur {known} postes connus',
  'header.linkDown': 'Suivi en direct interrompu, reconnexion…',

  'header.staleSince': '(dernier chiffre connu à {time})',

  'nav.send': 'Envoyer',
  'nav.alerts': 'Alertes',
  'nav.workstations': 'Postes',
  'nav.groups': 'Groupes',
  'nav.accounts': 'Comptes',
  'nav.audit': 'Journal',
  'nav.tokens': 'Jetons API',

  'login.title': 'Connexion',
  'login.intro': 'Console d’administration des alertes Vigilon.',
  'login.name': 'Nom du compte',
  'login.password': 'Mot de passe',
  'login.submit': 'Se connecter',
  'login.missing': 'Saisissez le nom du compte et le mot de passe.',
  'login.wrong': 'Nom ou mot de passe incorrect.',
  'login.tooMany': 'Trop de tentatives. Réessayez dans {wait}.',
  'login.sessionEnded': 'Votre session a pris fin. Reconnectez-vous pour continuer.',

  'target.empty': 'Indiquez un nom après le type.',
  'target.unknownKind': 'Type de destinataire inconnu : « {kind} ». Utilisez machine:, login: ou saved:.',
  'target.everyone': 'Tout le monde',
  'target.kind.machine': 'Poste',
  'target.kind.login': 'Utilisateur',
  'target.kind.saved': 'Groupe enregistré',
  'target.kind.group': 'Groupe de l’annuaire',
  'target.kind.ou': 'Unité d’organisation',

  'send.title': 'Envoyer une alerte',
  'send.author': 'Auteur',
  'send.authorHint': 'Le nom affiché sur les postes après « Envoyé par ».',
  'send.subject': 'Objet',
  'send.body': 'Message',
  'send.recipients': 'Destinataires',
  'send.everyone': 'Tout le monde (tous les postes, y compris ceux qui se connecteront plus tard)',
  'send.addRecipient': 'Ajouter un destinataire',
  'send.recipientPlaceholder': 'PC-COMPTA-*, login:jdupont, saved:Comptabilité',
  'send.recipientHint': 'Un poste (machine:NOM ou le nom seul), un utilisateur (login:NOM) ou un groupe enregistré (saved:NOM). Les motifs * et ? sont permis.',
  'send.add': 'Ajouter',
  'send.chosen': 'Destinataires choisis',
  'send.noRecipient': 'Aucun destinataire pour l’instant.',
  'send.remove': 'Retirer {target}',
  'send.duplicate': '{target} est déjà dans la liste.',
  'send.expiry': 'Expiration',
  'send.expiry.3600': 'Dans 1 heure',
  'send.expiry.14400': 'Dans 4 heures',
  'send.expiry.86400': 'Dans 24 heures',
  'send.expiry.604800': 'Dans 7 jours',
  'send.expiry.never': 'Jamais',
  'send.expiryUnusual': 'Expiration inhabituelle : « {choice} » (d’ordinaire « {usual} »).',
  'send.urgent': 'Urgente : affichée tout de suite, par-dessus l’alerte éventuellement à l’écran',
  'send.submit': 'Envoyer…',
  'send.needSubject': 'L’objet est obligatoire.',
  'send.needRecipient': 'Choisissez au moins un destinataire, ou cochez « Tout le monde ».',
  'send.preview': 'Aperçu sur les postes',
  'send.previewHint': 'L’alerte telle que les postes l’afficheront en plein écran.',

  'send.subjectLong': 'L’objet dépasse la ligne du poste : seuls les {count} premiers caractères environ y sont sûrs de s’afficher, la suite peut être coupée.',
  'send.lossy': 'Certains caractères ne peuvent pas être affichés par les postes : ils apparaîtront comme « ? ».',
  'send.mnemonic': 'Sur les postes, un « & » seul dans l’auteur ou l’objet n’est pas affiché et souligne la lettre suivante ; écrivez « && » pour afficher « & ».',
  'send.expiresNever': 'Elle n’expirera pas : elle attend chaque destinataire jusqu’à ce qu’il l’acquitte ou qu’elle soit annulée.',
  'send.expiresAt': 'Elle expirera le {date}.',
  'send.confirm.title': 'Envoyer cette alerte ?',
  'send.confirm.now': {one: 'poste connecté la recevra tout de suite.', other: 'postes connectés la recevront tout de suite.'},
  'send.confirm.later': {one: 'poste hors ligne la recevra à sa prochaine connexion.', other: 'postes hors ligne la recevront à leur prochaine connexion.'},
  'send.confirm.patterns': 'Les motifs et « Tout le monde » atteindront aussi les postes encore inconnus qui se connecteront avant l’expiration.',
  'send.confirm.nobody': 'Aucun poste connu ne correspond pour l’instant : l’alerte attendra qu’un poste correspondant se connecte.',
  'send.confirm.urgent': 'Alerte urgente : elle passera devant l’alerte affichée sur les postes.',
  'send.confirm.ok': 'Envoyer',

  'alerts.title': 'Alertes',
  'alerts.caption': 'Alertes, des plus récentes aux plus anciennes',
  'alerts.new': 'Nouvelle alerte',
  'alerts.empty': 'Aucune alerte n’a encore été envoyée.',
  'alerts.by': 'par {author}',
  'alerts.col.id': 'N°',
  'alerts.col.subject': 'Objet',
  'alerts.col.created': 'Envoyée le',
  'alerts.col.state': 'État',
  'alerts.col.progress': 'Progression',

  'alert.title': 'Alerte',
  'alert.back': '← Toutes les alertes',
  'alert.notFound': 'L’alerte n° {id} n’existe pas.',
  'alert.sent': 'Alerte n° {id} envoyée.',
  'alert.warnings': 'Le serveur signale :',
  'alert.urgent': 'Urgente',
  'alert.state.open': 'En cours',
  'alert.state.expired': 'Expirée',
  'alert.state.cancelled': 'Annulée',
  'alert.message': 'Message',
  'alert.details': 'Détails',
  'alert.progress': 'Progression',
  'alert.recipients': 'Destinataires',
  'alert.field.id': 'Numéro',
  'alert.field.author': 'Auteur',
  'alert.field.created': 'Envoyée le',
  'alert.field.by': 'par le compte {name}',
  'alert.field.to': 'Adressée à',
  'alert.field.expires': 'Expire le',
  'alert.field.cancelled': 'Annulée le',
  'alert.never': 'Jamais',
  'alert.filter': 'Afficher',
  'alert.filter.all': 'Tous ({count})',
  'alert.filter.queued': 'En attente ({count})',
  'alert.filter.delivered': 'Remises, non acquittées ({count})',
  'alert.filter.acknowledged': 'Acquittées ({count})',
  'alert.filter.expired': 'Expirées ({count})',
  'alert.filter.cancelled': 'Annulées ({count})',
  'alert.export': 'Exporter CSV',
  'alert.col.machine': 'Poste',
  'alert.col.login': 'Utilisateur',
  'alert.col.state': 'État',
  'alert.col.delivered': 'Remise le',
  'alert.col.written': 'Dernier envoi',
  'alert.col.writes': 'Envois',
  'alert.col.acknowledged': 'Acquittée le',
  'alert.noRecipients': 'Aucun poste connu ne correspond encore à cette alerte.',
  'alert.noneInState': 'Aucun destinataire dans cet état.',
  'alert.resend': 'Renvoyer à ceux qui n’ont pas acquitté',
  'alert.resendNone': 'Tous les destinataires encore concernés ont acquitté.',
  'alert.resendTitle': 'Renvoyer l’alerte ?',
  'alert.resendText': {
    one: 'Elle sera écrite de nouveau sur le poste qui ne l’a pas encore acquittée.',
    other: 'Elle sera écrite de nouveau sur les {count} postes qui ne l’ont pas encore acquittée.',
  },
  'alert.resendOk': 'Renvoyer',
  'alert.resent': 'Alerte renvoyée aux destinataires qui ne l’avaient pas acquittée.',
  'alert.cancel': 'Annuler l’alerte',
  'alert.cancelTitle': 'Annuler l’alerte ?',
  'alert.cancelText': {
    one: 'Elle ne sera plus remise au poste qui ne l’a pas acquittée. Si elle est déjà à l’écran, elle y reste jusqu’à ce que l’utilisateur la ferme.',
    other: 'Elle ne sera plus remise aux {count} postes qui ne l’ont pas acquittée. Là où elle est déjà à l’écran, elle y reste jusqu’à ce que l’utilisateur la ferme.',
  },
  'alert.cancelOk': 'Annuler l’alerte',
  'alert.cancelKeep': 'Ne pas annuler',
  'alert.cancelled': 'Alerte annulée.',
  'alert.ended': 'Cette alerte est terminée (expirée ou annulée) : elle ne peut plus être renvoyée ni annulée.',

  'recipient.state.queued': 'En attente',
  'recipient.state.delivered': 'Remise',
  'recipient.state.acknowledged': 'Acquittée',
  'recipient.state.expired': 'Expirée',
  'recipient.state.cancelled': 'Annulée',

  'progress.label': {one: '{count} acquittée sur {total}', other: '{count} acquittées sur {total}'},
  'progress.headline': {one: '{count} / {total} acquittée', other: '{count} / {total} acquittées'},
  'progress.none': 'Aucun destinataire pour l’instant',
  'progress.delivered': {one: '{count} remise', other: '{count} remises'},
  'progress.queued': '{count} en attente',
  'progress.expired': {one: '{count} expirée', other: '{count} expirées'},
  'progress.cancelled': {one: '{count} annulée', other: '{count} annulées'},
  'progress.hint.delivered': 'À l’écran, pas encore acquittée',
  'progress.hint.queued': 'Pas encore remise (poste hors ligne ou autre alerte à l’écran)',
  'progress.hint.expired': 'Expirée avant d’être acquittée',
  'progress.hint.cancelled': 'Annulée avant d’être acquittée',

  'workstations.title': 'Postes',
  'workstations.caption': 'Postes connus du serveur',
  'workstations.summary': {one: '{count} poste en ligne sur {known} connus', other: '{count} postes en ligne sur {known} connus'},
  'workstations.search': 'Rechercher un poste ou un utilisateur',
  'workstations.searchHint': 'Un mot (dans le nom du poste ou de l’utilisateur), ou comme pour un envoi : machine:PC-*, login:j*.',
  'workstations.show': 'Afficher',
  'workstations.show.all': 'Tous les postes',
  'workstations.show.online': 'En ligne',
  'workstations.show.offline': 'Hors ligne',
  'workstations.col.state': 'État',
  'workstations.col.machine': 'Poste',
  'workstations.col.login': 'Utilisateur',
  'workstations.col.address': 'Adresse',
  'workstations.col.since': 'Connecté depuis',
  'workstations.col.lastSeen': 'Dernière activité',
  'workstations.col.firstSeen': 'Premier contact',
  'workstations.col.actions': 'Actions',
  'workstations.online': 'En ligne',
  'workstations.offline': 'Hors ligne',
  'workstations.alert': 'Alerter',
  'workstations.alertOne': 'Envoyer une alerte au poste {machine}',
  'workstations.none': 'Aucun poste ne s’est encore connecté au serveur.',
  'workstations.noMatch': 'Aucun poste ne correspond à la recherche.',
  'workstations.forget': 'Oublier',
  'workstations.forgetOne': 'Oublier le poste {machine} ({login})',
  'workstations.forgetTitle': 'Oublier ce poste ?',
  'workstations.forgetText': 'Le poste {machine} (utilisateur {login}) disparaîtra de la liste et ne recevra plus les alertes envoyées à tout le monde. Les alertes qui l’attendent encore ne lui seront pas remises ; celles qu’il a déjà reçues restent dans l’historique. S’il se reconnecte, il réapparaîtra comme un nouveau poste.',
  'workstations.forgotten': 'Poste {machine} ({login}) oublié.',
  'workstations.gone': 'Le poste {machine} ({login}) n’est déjà plus connu du serveur.',

  'groups.title': 'Groupes enregistrés',
  'groups.intro': 'Un groupe enregistré réunit des postes et des utilisateurs sous un nom ; pour l’alerter, ajoutez le destinataire saved:NOM.',
  'groups.caption': 'Groupes enregistrés',
  'groups.new': 'Nouveau groupe',
  'groups.empty': 'Aucun groupe enregistré.',
  'groups.col.name': 'Nom',
  'groups.col.members': 'Membres',
  'groups.col.updated': 'Modifié le',
  'groups.col.actions': 'Actions',
  'groups.alert': 'Alerter',
  'groups.alertOne': 'Envoyer une alerte au groupe {name}',
  'groups.editOne': 'Modifier le groupe {name}',
  'groups.deleteOne': 'Supprimer le groupe {name}',
  'groups.newTitle': 'Nouveau groupe',
  'groups.editTitle': 'Modifier le groupe {name}',
  'groups.name': 'Nom du groupe',
  'groups.nameFixed': 'Le nom d’un groupe ne change pas ; pour le renommer, créez-en un autre.',
  'groups.members': 'Membres',
  'groups.membersHint': 'Un membre par ligne : machine:NOM (ou le nom seul) pour un poste, login:NOM pour un utilisateur. Les motifs * et ? sont permis, par exemple machine:PC-COMPTA-*.',
  'groups.nameMissing': 'Le nom du groupe est obligatoire.',
  'groups.nameLong': 'Le nom du groupe dépasse 64 caractères.',
  'groups.nameChars': 'Le nom du groupe ne peut contenir ni « / » ni caractère de contrôle.',
  'groups.memberEveryone': 'Ligne {line} : « * » seul n’est pas un membre ; écrivez machine:* pour tous les postes.',
  'groups.memberLine': 'Ligne {line} : {error}',
  'groups.noMembers': 'Indiquez au moins un membre.',
  'groups.exists': 'Le groupe « {name} » existe déjà : modifiez-le depuis la liste.',
  'groups.saved': 'Groupe « {name} » enregistré.',
  'groups.deleteTitle': 'Supprimer le groupe ?',
  'groups.deleteText': 'Le groupe « {name} » sera supprimé. Les alertes déjà envoyées à ce groupe ne changent pas.',
  'groups.deleted': 'Groupe « {name} » supprimé.',
  'groups.gone': 'Le groupe « {name} » n’existe plus.',

  'accounts.title': 'Comptes',
  'accounts.caption': 'Comptes de la console',
  'accounts.new': 'Nouveau compte',
  'accounts.col.name': 'Nom',
  'accounts.col.display': 'Nom affiché',
  'accounts.col.role': 'Rôle',
  'accounts.col.created': 'Créé le',
  'accounts.col.actions': 'Actions',
  'accounts.you': 'vous',
  'accounts.editOne': 'Modifier le compte {name}',
  'accounts.deleteOne': 'Supprimer le compte {name}',
  'accounts.newTitle': 'Nouveau compte',
  'accounts.editTitle': 'Modifier le compte {name}',
  'accounts.create': 'Créer le compte',
  'accounts.name': 'Nom du compte',
  'accounts.nameRule': 'De 1 à 64 lettres, chiffres et caractères . _ - @',
  'accounts.display': 'Nom affiché',
  'accounts.displayHint': 'Proposé comme auteur des alertes de ce compte.',
  'accounts.role': 'Rôle',
  'accounts.roleHint': 'Administrateur : tout. Émetteur : envoie, annule et renvoie les alertes. Lecteur : consulte seulement.',
  'accounts.password': 'Mot de passe',
  'accounts.passwordRule': 'Au moins {count} caractères.',
  'accounts.passwordAgain': 'Mot de passe, une seconde fois',
  'accounts.newPassword': 'Nouveau mot de passe',
  'accounts.newPasswordHint': 'Laissez vide pour le garder. Sinon, au moins {count} caractères.',
  'accounts.passwordShort': 'Le mot de passe doit compter au moins {count} caractères.',
  'accounts.passwordMismatch': 'Les deux mots de passe ne sont pas identiques.',
  'accounts.selfEnds': 'Si vous changez votre propre rôle ou votre mot de passe, votre session se termine et vous devrez vous reconnecter.',
  'accounts.othersEnd': 'Changer le rôle ou le mot de passe ferme les sessions ouvertes de ce compte.',
  'accounts.endTokens': 'Avec le nouveau mot de passe, révoquer aussi les jetons API du compte',
  'accounts.created': 'Compte « {name} » créé.',
  'accounts.updated': 'Compte « {name} » modifié.',
  'accounts.deleteTitle': 'Supprimer le compte ?',
  'accounts.deleteText': 'Le compte « {name} » sera supprimé et ses sessions fermées.',
  'accounts.deleteSelf': 'C’est votre propre compte : votre session se terminera.',
  'accounts.deleted': 'Compte « {name} » supprimé.',
  'accounts.nameTaken': 'Le nom « {name} » est déjà pris par un autre compte.',
  'accounts.lastAdmin': 'C’est le dernier compte administrateur : il ne peut pas être supprimé.',
  'accounts.gone': 'Le compte « {name} » n’existe plus.',

  'audit.title': 'Journal',
  'audit.caption': 'Journal des actions, des plus récentes aux plus anciennes',
  'audit.empty': 'Le journal est vide.',
  'audit.col.at': 'Date',
  'audit.col.account': 'Compte',
  'audit.col.action': 'Action',
  'audit.col.subject': 'Objet',
  'audit.col.detail': 'Détail',
  'audit.subject.alert': 'Alerte n° {id}',
  'audit.subject.account': 'Compte {name}',
  'audit.subject.group': 'Groupe {name}',
  'audit.subject.token': 'Jeton n° {name}',
  'audit.subject.workstation': 'Poste {name}',
  'audit.action.alert.send': 'Envoi d’alerte',
  'audit.action.alert.cancel': 'Annulation d’alerte',
  'audit.action.alert.resend': 'Renvoi d’alerte',
  'audit.action.account.create': 'Création de compte',
  'audit.action.account.update': 'Modification de compte',
  'audit.action.account.delete': 'Suppression de compte',
  'audit.action.group.save': 'Enregistrement de groupe',
  'audit.action.group.delete': 'Suppression de groupe',
  'audit.action.token.create': 'Création de jeton API',
  'audit.action.token.revoke': 'Révocation de jeton API',
  'audit.action.workstation.forget': 'Oubli de poste',
  'audit.action.login.failed': 'Échec de connexion',

  'tokens.title': 'Jetons API',
  'tokens.intro': 'Un jeton permet à un script d’utiliser l’API avec les droits de votre compte, en envoyant l’en-tête « Authorization: Bearer JETON ».',
  'tokens.label': 'Libellé du nouveau jeton',
  'tokens.labelHint': 'Pour le reconnaître plus tard, par exemple « supervision ».',
  'tokens.labelMissing': 'Donnez un libellé au jeton.',
  'tokens.password': 'Votre mot de passe',
  'tokens.passwordHint': 'Redemandé pour créer un jeton, qui agit en votre nom.',
  'tokens.passwordMissing': 'Tapez votre mot de passe pour créer le jeton.',
  'tokens.passwordWrong': 'Mot de passe incorrect : aucun jeton n’a été créé.',
  'tokens.create': 'Créer le jeton',
  'tokens.once': 'Voici le jeton « {label} ». Copiez-le maintenant : il ne sera plus jamais affiché.',
  'tokens.copy': 'Copier',
  'tokens.copied': 'Copié.',
  'tokens.copyManually': 'Copie impossible ici : le jeton est sélectionné, copiez-le avec Ctrl+C.',
  'tokens.usage': 'Gardez-le comme un mot de passe. En cas de doute, révoquez-le et créez-en un autre.',
  'tokens.yours': 'Vos jetons',
  'tokens.caption': 'Vos jetons API',
  'tokens.all': 'Les jetons de tous les comptes',
  'tokens.captionAll': 'Les jetons API de tous les comptes',
  'tokens.col.account': 'Compte',
  'tokens.empty': 'Vous n’avez aucun jeton.',
  'tokens.unnamed': '(sans libellé)',
  'tokens.neverUsed': 'Jamais',
  'tokens.col.label': 'Libellé',
  'tokens.col.created': 'Créé le',
  'tokens.col.used': 'Dernière utilisation',
  'tokens.col.actions': 'Actions',
  'tokens.revoke': 'Révoquer',
  'tokens.revokeOne': 'Révoquer le jeton {label}',
  'tokens.revokeTitle': 'Révoquer le jeton ?',
  'tokens.revokeText': 'Les scripts qui utilisent le jeton « {label} » seront refusés aussitôt.',
  'tokens.revoked': 'Jeton « {label} » révoqué.',
};

const en = {
  'lang.fr': 'Français',
  'lang.en': 'English',

  'error.network': 'The server does not answer. Check the connection and try again.',
  'error.status': 'The server answered with an error ({status}).',

  'boot.title': 'Vigilon console',
  'boot.unreachable': 'Cannot reach the server: {error}',

  'common.cancel': 'Cancel',
  'common.save': 'Save',
  'common.edit': 'Edit',
  'common.delete': 'Delete',
  'common.retry': 'Try again',
  'common.loading': 'Loading…',
  'common.more': 'Show older ones',
  'common.notFound': 'Page not found',
  'common.notFoundText': 'This address matches no page of the console.',
  'common.toConsole': 'Back to the console',
  'common.forbidden': 'Your role does not give access to this page.',
  'common.viewFailed': 'This page could not be shown: {error}',

  'role.administrator': 'Administrator',
  'role.sender': 'Sender',
  'role.reader': 'Reader',

  'header.navigation': 'Main navigation',
  'header.language': 'Language',
  'header.logout': 'Log out',
  'header.logoutFailed': 'Logging out failed: {error}',
  'header.online': {one: 'workstation online', other: 'workstations online'},
  'header.onlineOfKnown': '{count} online out of {known} known workstations',
  'header.linkDown': 'Live updates interrupted, reconnecting…',

  'header.staleSince': '(last known figure at {time})',

  'nav.send': 'Send',
  'nav.alerts': 'Alerts',
  'nav.workstations': 'Workstations',
  'nav.groups': 'Groups',
  'nav.accounts': 'Accounts',
  'nav.audit': 'Audit log',
  'nav.tokens': 'API tokens',

  'login.title': 'Sign in',
  'login.intro': 'Administration console for Vigilon alerts.',
  'login.name': 'Account name',
  'login.password': 'Password',
  'login.submit': 'Sign in',
  'login.missing': 'Enter the account name and the password.',
  'login.wrong': 'Wrong name or password.',
  'login.tooMany': 'Too many attempts. Try again in {wait}.',
  'login.sessionEnded': 'Your session has ended. Sign in again to go on.',

  'target.empty': 'Give a name after the type.',
  'target.unknownKind': 'Unknown recipient type: "{kind}". Use machine:, login: or saved:.',
  'target.everyone': 'Everyone',
  'target.kind.machine': 'Workstation',
  'target.kind.login': 'User',
  'target.kind.saved': 'Saved group',
  'target.kind.group': 'Directory group',
  'target.kind.ou': 'Organisational unit',

  'send.title': 'Send an alert',
  'send.author': 'Author',
  'send.authorHint': 'The name the workstations show after "Envoyé par" (sent by).',
  'send.subject': 'Subject',
  'send.body': 'Message',
  'send.recipients': 'Recipients',
  'send.everyone': 'Everyone (every workstation, including those that connect later)',
  'send.addRecipient': 'Add a recipient',
  'send.recipientPlaceholder': 'PC-COMPTA-*, login:jdupont, saved:Accounting',
  'send.recipientHint': 'A workstation (machine:NAME or the name alone), a user (login:NAME) or a saved group (saved:NAME). Patterns with * and ? are allowed.',
  'send.add': 'Add',
  'send.chosen': 'Chosen recipients',
  'send.noRecipient': 'No recipient yet.',
  'send.remove': 'Remove {target}',
  'send.duplicate': '{target} is already in the list.',
  'send.expiry': 'Expiry',
  'send.expiry.3600': 'In 1 hour',
  'send.expiry.14400': 'In 4 hours',
  'send.expiry.86400': 'In 24 hours',
  'send.expiry.604800': 'In 7 days',
  'send.expiry.never': 'Never',
  'send.expiryUnusual': 'Unusual expiry: “{choice}” (usually “{usual}”).',
  'send.urgent': 'Urgent: shown at once, over any alert already on the screen',
  'send.submit': 'Send…',
  'send.needSubject': 'The subject is required.',
  'send.needRecipient': 'Choose at least one recipient, or tick "Everyone".',
  'send.preview': 'Preview on the workstations',
  'send.previewHint': 'The alert as the workstations will show it, full screen (in French, as they do).',

  'send.subjectLong': 'The subject is longer than the workstation’s line: only about the first {count} characters are sure to show there, the rest may be cut off.',
  'send.lossy': 'Some characters cannot be shown by the workstations: they will appear as "?".',
  'send.mnemonic': 'On the workstations, a single "&" in the author or the subject is not shown and underlines the next letter; write "&&" to show "&".',
  'send.expiresNever': 'It will not expire: it waits for each recipient until acknowledged or cancelled.',
  'send.expiresAt': 'It will expire on {date}.',
  'send.confirm.title': 'Send this alert?',
  'send.confirm.now': {one: 'connected workstation gets it at once.', other: 'connected workstations get it at once.'},
  'send.confirm.later': {one: 'offline workstation gets it when it next connects.', other: 'offline workstations get it when they next connect.'},
  'send.confirm.patterns': 'Patterns and "Everyone" also reach workstations not known yet that connect before the alert expires.',
  'send.confirm.nobody': 'No known workstation matches yet: the alert waits for a matching workstation to connect.',
  'send.confirm.urgent': 'Urgent alert: it goes in front of the alert on the workstations’ screens.',
  'send.confirm.ok': 'Send',

  'alerts.title': 'Alerts',
  'alerts.caption': 'Alerts, newest first',
  'alerts.new': 'New alert',
  'alerts.empty': 'No alert has been sent yet.',
  'alerts.by': 'by {author}',
  'alerts.col.id': 'No.',
  'alerts.col.subject': 'Subject',
  'alerts.col.created': 'Sent',
  'alerts.col.state': 'State',
  'alerts.col.progress': 'Progress',

  'alert.title': 'Alert',
  'alert.back': '← All alerts',
  'alert.notFound': 'There is no alert {id}.',
  'alert.sent': 'Alert {id} sent.',
  'alert.warnings': 'The server notes:',
  'alert.urgent': 'Urgent',
  'alert.state.open': 'Open',
  'alert.state.expired': 'Expired',
  'alert.state.cancelled': 'Cancelled',
  'alert.message': 'Message',
  'alert.details': 'Details',
  'alert.progress': 'Progress',
  'alert.recipients': 'Recipients',
  'alert.field.id': 'Number',
  'alert.field.author': 'Author',
  'alert.field.created': 'Sent',
  'alert.field.by': 'by the account {name}',
  'alert.field.to': 'Addressed to',
  'alert.field.expires': 'Expires',
  'alert.field.cancelled': 'Cancelled',
  'alert.never': 'Never',
  'alert.filter': 'Show',
  'alert.filter.all': 'All ({count})',
  'alert.filter.queued': 'Queued ({count})',
  'alert.filter.delivered': 'Delivered, not acknowledged ({count})',
  'alert.filter.acknowledged': 'Acknowledged ({count})',
  'alert.filter.expired': 'Expired ({count})',
  'alert.filter.cancelled': 'Cancelled ({count})',
  'alert.export': 'Export CSV',
  'alert.col.machine': 'Workstation',
  'alert.col.login': 'User',
  'alert.col.state': 'State',
  'alert.col.delivered': 'Delivered',
  'alert.col.written': 'Last written',
  'alert.col.writes': 'Writes',
  'alert.col.acknowledged': 'Acknowledged',
  'alert.noRecipients': 'No known workstation matches this alert yet.',
  'alert.noneInState': 'No recipient in this state.',
  'alert.resend': 'Resend to those who have not acknowledged',
  'alert.resendNone': 'Every recipient still concerned has acknowledged.',
  'alert.resendTitle': 'Resend the alert?',
  'alert.resendText': {
    one: 'It will be written again to the workstation that has not acknowledged it yet.',
    other: 'It will be written again to the {count} workstations that have not acknowledged it yet.',
  },
  'alert.resendOk': 'Resend',
  'alert.resent': 'Alert resent to the recipients that had not acknowledged it.',
  'alert.cancel': 'Cancel the alert',
  'alert.cancelTitle': 'Cancel the alert?',
  'alert.cancelText': {
    one: 'It will no longer be delivered to the workstation that has not acknowledged it. If it is already on the screen, it stays there until the user closes it.',
    other: 'It will no longer be delivered to the {count} workstations that have not acknowledged it. Where it is already on the screen, it stays until the user closes it.',
  },
  'alert.cancelOk': 'Cancel the alert',
  'alert.cancelKeep': 'Keep it',
  'alert.cancelled': 'Alert cancelled.',
  'alert.ended': 'This alert has ended (expired or cancelled): it can no longer be resent or cancelled.',

  'recipient.state.queued': 'Queued',
  'recipient.state.delivered': 'Delivered',
  'recipient.state.acknowledged': 'Acknowledged',
  'recipient.state.expired': 'Expired',
  'recipient.state.cancelled': 'Cancelled',

  'progress.label': '{count} acknowledged out of {total}',
  'progress.headline': '{count} / {total} acknowledged',
  'progress.none': 'No recipient yet',
  'progress.delivered': '{count} delivered',
  'progress.queued': '{count} queued',
  'progress.expired': '{count} expired',
  'progress.cancelled': '{count} cancelled',
  'progress.hint.delivered': 'On the screen, not acknowledged yet',
  'progress.hint.queued': 'Not delivered yet (workstation offline, or another alert on its screen)',
  'progress.hint.expired': 'Expired before it was acknowledged',
  'progress.hint.cancelled': 'Cancelled before it was acknowledged',

  'workstations.title': 'Workstations',
  'workstations.caption': 'Workstations the server knows',
  'workstations.summary': {one: '{count} workstation online out of {known} known', other: '{count} workstations online out of {known} known'},
  'workstations.search': 'Search a workstation or a user',
  'workstations.searchHint': 'A word (in the machine or user name), or as for a send: machine:PC-*, login:j*.',
  'workstations.show': 'Show',
  'workstations.show.all': 'All workstations',
  'workstations.show.online': 'Online',
  'workstations.show.offline': 'Offline',
  'workstations.col.state': 'State',
  'workstations.col.machine': 'Workstation',
  'workstations.col.login': 'User',
  'workstations.col.address': 'Address',
  'workstations.col.since': 'Connected since',
  'workstations.col.lastSeen': 'Last seen',
  'workstations.col.firstSeen': 'First seen',
  'workstations.col.actions': 'Actions',
  'workstations.online': 'Online',
  'workstations.offline': 'Offline',
  'workstations.alert': 'Alert',
  'workstations.alertOne': 'Send an alert to workstation {machine}',
  'workstations.none': 'No workstation has connected to the server yet.',
  'workstations.noMatch': 'No workstation matches the search.',
  'workstations.forget': 'Forget',
  'workstations.forgetOne': 'Forget workstation {machine} ({login})',
  'workstations.forgetTitle': 'Forget this workstation?',
  'workstations.forgetText': 'Workstation {machine} (user {login}) leaves the list and no longer receives alerts sent to everyone. Alerts still waiting for it will not be delivered to it; those it has already received stay in the history. If it connects again, it comes back as a new workstation.',
  'workstations.forgotten': 'Workstation {machine} ({login}) forgotten.',
  'workstations.gone': 'Workstation {machine} ({login}) is no longer known to the server.',

  'groups.title': 'Saved groups',
  'groups.intro': 'A saved group gathers workstations and users under one name; to alert it, add the recipient saved:NAME.',
  'groups.caption': 'Saved groups',
  'groups.new': 'New group',
  'groups.empty': 'No saved group.',
  'groups.col.name': 'Name',
  'groups.col.members': 'Members',
  'groups.col.updated': 'Changed',
  'groups.col.actions': 'Actions',
  'groups.alert': 'Alert',
  'groups.alertOne': 'Send an alert to group {name}',
  'groups.editOne': 'Edit group {name}',
  'groups.deleteOne': 'Delete group {name}',
  'groups.newTitle': 'New group',
  'groups.editTitle': 'Edit group {name}',
  'groups.name': 'Group name',
  'groups.nameFixed': 'A group’s name does not change; to rename one, create another.',
  'groups.members': 'Members',
  'groups.membersHint': 'One member per line: machine:NAME (or the name alone) for a workstation, login:NAME for a user. Patterns with * and ? are allowed, e.g. machine:PC-COMPTA-*.',
  'groups.nameMissing': 'The group name is required.',
  'groups.nameLong': 'The group name is longer than 64 characters.',
  'groups.nameChars': 'The group name may hold neither "/" nor control characters.',
  'groups.memberEveryone': 'Line {line}: "*" alone is not a member; write machine:* for every workstation.',
  'groups.memberLine': 'Line {line}: {error}',
  'groups.noMembers': 'Give at least one member.',
  'groups.exists': 'Group "{name}" already exists: edit it from the list.',
  'groups.saved': 'Group "{name}" saved.',
  'groups.deleteTitle': 'Delete the group?',
  'groups.deleteText': 'Group "{name}" will be deleted. Alerts already sent to it do not change.',
  'groups.deleted': 'Group "{name}" deleted.',
  'groups.gone': 'Group "{name}" no longer exists.',

  'accounts.title': 'Accounts',
  'accounts.caption': 'Console accounts',
  'accounts.new': 'New account',
  'accounts.col.name': 'Name',
  'accounts.col.display': 'Display name',
  'accounts.col.role': 'Role',
  'accounts.col.created': 'Created',
  'accounts.col.actions': 'Actions',
  'accounts.you': 'you',
  'accounts.editOne': 'Edit account {name}',
  'accounts.deleteOne': 'Delete account {name}',
  'accounts.newTitle': 'New account',
  'accounts.editTitle': 'Edit account {name}',
  'accounts.create': 'Create the account',
  'accounts.name': 'Account name',
  'accounts.nameRule': '1 to 64 letters, digits and . _ - @',
  'accounts.display': 'Display name',
  'accounts.displayHint': 'Offered as the author of this account’s alerts.',
  'accounts.role': 'Role',
  'accounts.roleHint': 'Administrator: everything. Sender: sends, cancels and resends alerts. Reader: looks only.',
  'accounts.password': 'Password',
  'accounts.passwordRule': 'At least {count} characters.',
  'accounts.passwordAgain': 'Password, once more',
  'accounts.newPassword': 'New password',
  'accounts.newPasswordHint': 'Leave empty to keep it. Otherwise at least {count} characters.',
  'accounts.passwordShort': 'The password must have at least {count} characters.',
  'accounts.passwordMismatch': 'The two passwords differ.',
  'accounts.selfEnds': 'If you change your own role or password, your session ends and you sign in again.',
  'accounts.othersEnd': 'Changing the role or the password ends this account’s open sessions.',
  'accounts.endTokens': 'With the new password, revoke the account’s API tokens too',
  'accounts.created': 'Account "{name}" created.',
  'accounts.updated': 'Account "{name}" changed.',
  'accounts.deleteTitle': 'Delete the account?',
  'accounts.deleteText': 'Account "{name}" will be deleted and its sessions ended.',
  'accounts.deleteSelf': 'This is your own account: your session will end.',
  'accounts.deleted': 'Account "{name}" deleted.',
  'accounts.nameTaken': 'The name "{name}" is already taken by another account.',
  'accounts.lastAdmin': 'This is the last administrator account: it cannot be deleted.',
  'accounts.gone': 'Account "{name}" no longer exists.',

  'audit.title': 'Audit log',
  'audit.caption': 'Audit log, newest first',
  'audit.empty': 'The audit log is empty.',
  'audit.col.at': 'Date',
  'audit.col.account': 'Account',
  'audit.col.action': 'Action',
  'audit.col.subject': 'Subject',
  'audit.col.detail': 'Detail',
  'audit.subject.alert': 'Alert {id}',
  'audit.subject.account': 'Account {name}',
  'audit.subject.group': 'Group {name}',
  'audit.subject.token': 'Token {name}',
  'audit.subject.workstation': 'Workstation {name}',
  'audit.action.alert.send': 'Alert sent',
  'audit.action.alert.cancel': 'Alert cancelled',
  'audit.action.alert.resend': 'Alert resent',
  'audit.action.account.create': 'Account created',
  'audit.action.account.update': 'Account changed',
  'audit.action.account.delete': 'Account deleted',
  'audit.action.group.save': 'Group saved',
  'audit.action.group.delete': 'Group deleted',
  'audit.action.token.create': 'API token created',
  'audit.action.token.revoke': 'API token revoked',
  'audit.action.workstation.forget': 'Workstation forgotten',
  'audit.action.login.failed': 'Failed sign-in',

  'tokens.title': 'API tokens',
  'tokens.intro': 'A token lets a script use the API with your account’s rights, by sending the header "Authorization: Bearer TOKEN".',
  'tokens.label': 'Label of the new token',
  'tokens.labelHint': 'To recognise it later, e.g. "monitoring".',
  'tokens.labelMissing': 'Give the token a label.',
  'tokens.password': 'Your password',
  'tokens.passwordHint': 'Asked again to create a token, which acts in your name.',
  'tokens.passwordMissing': 'Type your password to create the token.',
  'tokens.passwordWrong': 'Wrong password: no token was created.',
  'tokens.create': 'Create the token',
  'tokens.once': 'Here is the token "{label}". Copy it now: it will never be shown again.',
  'tokens.copy': 'Copy',
  'tokens.copied': 'Copied.',
  'tokens.copyManually': 'Copying is not possible here: the token is selected, copy it with Ctrl+C.',
  'tokens.usage': 'Keep it like a password. When in doubt, revoke it and create another.',
  'tokens.yours': 'Your tokens',
  'tokens.caption': 'Your API tokens',
  'tokens.all': 'Every account’s tokens',
  'tokens.captionAll': 'Every account’s API tokens',
  'tokens.col.account': 'Account',
  'tokens.empty': 'You have no token.',
  'tokens.unnamed': '(no label)',
  'tokens.neverUsed': 'Never',
  'tokens.col.label': 'Label',
  'tokens.col.created': 'Created',
  'tokens.col.used': 'Last used',
  'tokens.col.actions': 'Actions',
  'tokens.revoke': 'Revoke',
  'tokens.revokeOne': 'Revoke token {label}',
  'tokens.revokeTitle': 'Revoke the token?',
  'tokens.revokeText': 'Scripts that use the token "{label}" are refused at once.',
  'tokens.revoked': 'Token "{label}" revoked.',
};

// French puts a no-break space before : ; ? ! » and after « (the dictionary has plain spaces).
function frenchSpacing(text) {
  return text.replace(/ ([:;?!»])/g, '\u00a0$1').replace(/« /g, '«\u00a0');
}

function withSpacing(dictionary) {
  const out = {};
  for (const [key, value] of Object.entries(dictionary)) {
    if (typeof value === 'string') {
      out[key] = frenchSpacing(value);
    } else {
      out[key] = Object.fromEntries(Object.entries(value).map(([k, v]) => [k, frenchSpacing(v)]));
    }
  }
  return out;
}

export const DICTIONARY = {fr: withSpacing(fr), en};

let current = 'fr';
let plural = new Intl.PluralRules('fr');
const dateFormats = new Map();

function browserLanguages() {
  const list = Array.isArray(navigator.languages) && navigator.languages.length
    ? navigator.languages
    : [navigator.language || ''];
  return list.map((x) => String(x).toLowerCase());
}

// The language remembered from the switch, else the first of the browser's languages that is
// French or English, else French.
export function detectLanguage() {
  try {
    const stored = localStorage.getItem(STORAGE_KEY);
    if (LANGUAGES.includes(stored)) return stored;
  } catch {
    // Storage refused (private mode): the browser's languages decide.
  }
  for (const tag of browserLanguages()) {
    const base = tag.split('-')[0];
    if (LANGUAGES.includes(base)) return base;
  }
  return 'fr';
}

export function setLanguage(code, remember) {
  current = LANGUAGES.includes(code) ? code : 'fr';
  plural = new Intl.PluralRules(current);
  dateFormats.clear();
  if (remember) {
    try {
      localStorage.setItem(STORAGE_KEY, current);
    } catch {
      // Not remembered; the choice holds for this page.
    }
  }
}

export function language() {
  return current;
}

// The locale for dates: the browser's own variant of the language when it has one (fr-CA,
// en-GB...), otherwise a usual one.
export function locale() {
  const own = browserLanguages().find((tag) => tag.split('-')[0] === current && tag.includes('-'));
  return own || (current === 'fr' ? 'fr-FR' : 'en-GB');
}

export function hasText(key) {
  return Object.hasOwn(DICTIONARY[current], key);
}

export function t(key, params = {}) {
  let entry = DICTIONARY[current][key];
  if (entry === undefined) {
    console.warn(`missing text: ${key}`);
    return key;
  }
  if (typeof entry === 'object') {
    const count = Number(params.count);
    entry = entry[plural.select(Number.isFinite(count) ? count : 0)] ?? entry.other;
  }
  return entry.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}

export function formatDate(iso, {seconds = false} = {}) {
  if (!iso) return '—';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return String(iso);
  const key = seconds ? 'long' : 'short';
  if (!dateFormats.has(key)) {
    dateFormats.set(key, new Intl.DateTimeFormat(locale(), {dateStyle: 'short', timeStyle: seconds ? 'medium' : 'short'}));
  }
  return dateFormats.get(key).format(date);
}

// 42 s, 3 min 5 s, 1 h 20 min: for waits, in both languages. Joined by no-break spaces, so
// that a wait never splits across two lines.
export function formatDuration(totalSeconds) {
  const s = Math.max(0, Math.ceil(totalSeconds));
  const nb = '\u00a0';
  if (s < 60) return `${s}${nb}s`;
  if (s < 3600) {
    const rest = s % 60;
    return rest ? `${Math.floor(s / 60)}${nb}min${nb}${rest}${nb}s` : `${s / 60}${nb}min`;
  }
  const minutes = Math.floor((s % 3600) / 60);
  return minutes ? `${Math.floor(s / 3600)}${nb}h${nb}${minutes}${nb}min` : `${Math.floor(s / 3600)}${nb}h`;
}

export function formatExpiry(seconds) {
  if (seconds === null || seconds === undefined) return t('send.expiresNever');
  return t('send.expiresAt', {date: formatDate(new Date(Date.now() + seconds * 1000).toISOString())});
}
